#!/usr/bin/env python3
"""The boundary check itself, on made-up compile commands and dependency logs."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import module_boundaries as mb  # noqa: E402

SRC = "/repo"
BUILD = "/repo/build/x"
PRODUCT = {"tvx_core", "tvx_plane", "tvx_tunnel", "tolvex-tunnel", "tvx_cli", "tvx_app_model", "tvx_app_ui"}


def command(file, target, *dirs):
    obj = f"{os.path.dirname(file).split('/')[0]}/CMakeFiles/{target}.dir/{os.path.basename(file)}.o"
    flags = " ".join(f"-I{d if d.startswith('/') else SRC + '/' + d}" for d in dirs)
    return {"directory": BUILD, "file": file if file.startswith("/") else f"{SRC}/{file}",
            "command": f"/usr/bin/c++ {flags} -isystem /usr/include/qt6 -o {obj} -c {file}", "output": obj}


class IncludePaths(unittest.TestCase):
    CASES = [
        # (file, target, include folders, faults expected)
        ("core/src/client/abi.cpp", "tvx_core", ["core/src", "core/include", "core/common/include"], 0),
        ("core/tests/test_abi.cpp", "core_test_abi", ["core/tests", "core/src", "testing/gtest"], 0),
        ("app/model/src/model/app_model.cpp", "tvx_app_model", ["app/model/src", "core/src"], 1),
        ("tunnel/src/session.cpp", "tvx_tunnel", ["tunnel/src", "plane/src"], 1),
        ("plane/tests/test_kcp.cpp", "plane_test_kcp", ["plane/src", "testing/access_server/src"], 1),
        ("platform/testing/src/reports.cpp", "tvx_platform_testing", ["platform/testing/include", "platform/src"], 0),
        ("bench/bench_fec.cpp", "bench_fec", ["plane/src", "core/src"], 0),
        ("bench/bench_udp.cpp", "bench_udp", ["platform/src"], 1),
        ("plane/src/plane.cpp", "tvx_plane", ["plane/src", "testing/access_server/include"], 1),
        ("tools/cli/main.cpp", "tvx_cli", ["core/include", "plane/testing"], 1),
        ("tunnel/src/main.cpp", "tolvex-tunnel", ["tunnel/src", "tunnel/tests"], 1),
        ("app/model/fuzz/fuzz_x.cpp", "fuzz_x", ["app/model/src", "testing/fuzz"], 0),
        # Sources the build generates belong where their CMakeLists is.
        (BUILD + "/core/generated/http_roots.cpp", "tvx_core", ["core/src"], 0),
        (BUILD + "/app/ui/tvx_app_ui_autogen/mocs_compilation.cpp", "tvx_app_ui",
         [BUILD + "/app/ui/tvx_app_ui_autogen/include", "app/ui/src"], 0),
    ]

    def test_cases(self):
        for file, target, dirs, expected in self.CASES:
            with self.subTest(file=file, dirs=dirs):
                faults = mb.check_commands([command(file, target, *dirs)], SRC, BUILD, PRODUCT)
                self.assertEqual(len(faults), expected, faults)

    def test_separate_flag_forms(self):
        e = {"directory": BUILD, "file": f"{SRC}/tunnel/src/a.cpp", "output": "tunnel/CMakeFiles/tvx_tunnel.dir/a.o",
             "arguments": ["c++", "-I", f"{SRC}/plane/src", "-iquote", "../../testing/gtest", "-c", "a.cpp"]}
        self.assertEqual(len(mb.check_commands([e], SRC, BUILD, PRODUCT)), 2)


class Dependencies(unittest.TestCase):
    def test_product_built_from_test_code(self):
        deps = {
            "plane/CMakeFiles/tvx_plane.dir/src/plane.cpp.o":
                ["../../plane/src/plane.cpp", "/usr/include/stdio.h", "../../plane/testing/ready_plane.h"],
            "plane/CMakeFiles/plane_test_kcp.dir/tests/test_kcp.cpp.o": ["../../testing/gtest/cannot_run.h"],
            "core/CMakeFiles/tvx_core.dir/src/client/abi.cpp.o":
                ["../../core/src/client/abi.cpp", "../../core/common/include/common/json.h"],
            "tools/cli/CMakeFiles/tvx_cli.dir/main.cpp.o": [f"{SRC}/core/tests/support/temp_dir.h"],
        }
        faults = mb.check_deps(deps, SRC, BUILD, PRODUCT)
        self.assertEqual(len(faults), 2, faults)
        self.assertTrue(any("plane/testing/ready_plane.h" in f for f in faults))
        self.assertTrue(any("core/tests/support/temp_dir.h" in f for f in faults))

    def test_ninja_log_format(self):
        text = ("a/CMakeFiles/tvx_core.dir/x.cpp.o: #deps 2, deps mtime 1 (VALID)\n"
                "    ../../core/src/x.cpp\n    ../../testing/gtest/main.h\n\n"
                "b/CMakeFiles/other.dir/y.cpp.o: #deps 1, deps mtime 1 (VALID)\n    y.cpp\n\n")
        self.assertEqual(mb.parse_ninja_deps(text), {
            "a/CMakeFiles/tvx_core.dir/x.cpp.o": ["../../core/src/x.cpp", "../../testing/gtest/main.h"],
            "b/CMakeFiles/other.dir/y.cpp.o": ["y.cpp"]})


if __name__ == "__main__":
    unittest.main()
