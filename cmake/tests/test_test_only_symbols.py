#!/usr/bin/env python3
"""The test-only symbol check itself, on made-up nm output."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_only_symbols as ts  # noqa: E402

NM = """
0000000000001230 T tvx::platform::ManualQueue::run_ready()
                 U tvx::platform::set_log_sink(std::function<void (tvx::platform::LogEntry const&)>)
0000000000004560 T tvx::platform::PacketWriter::wait_idle(std::chrono::duration<long, std::ratio<1l, 1000l> >)
0000000000007890 T tvx::platform::ManualQueueish::x()
0000000000007990 T tvx::platform::log_internal::state()
0000000000008000 t my_wait_idle_counter
"""


class Names(unittest.TestCase):
    def test_list(self):
        self.assertEqual(ts.read_names("# comment\nManualQueue\n\n  wait_idle pending  # data path\n"),
                         [("ManualQueue", False), ("wait_idle", True)])
        for bad in ("a b", "a pending extra"):
            with self.subTest(line=bad), self.assertRaises(ValueError):
                ts.read_names(bad)

    def test_whole_words_only(self):
        cases = [
            ("ManualQueue", 1),          # not ManualQueueish
            ("set_log_sink", 1),         # an undefined reference counts too
            ("wait_idle", 1),            # not my_wait_idle_counter
            ("set_journal_socket_path", 0),
            ("state", 1),
        ]
        for name, n in cases:
            with self.subTest(name=name):
                self.assertEqual(len(ts.symbols_naming(NM, name)), n)


class Judge(unittest.TestCase):
    def test_cases(self):
        clean = "0000 T tvx::platform::Logger::log(tvx::platform::LogLevel, std::basic_string_view<char>) const\n"
        cases = [
            # (names, outputs, faults, notes)
            ([("ManualQueue", False)], {"a": clean, "b": clean}, 0, 0),
            ([("ManualQueue", False)], {"a": clean, "b": NM}, 1, 0),
            ([("ManualQueue", False), ("set_log_sink", False)], {"a": NM, "b": NM}, 4, 0),
            ([("wait_idle", True)], {"a": NM}, 0, 1),
            # A pending name that is gone fails, so its mark cannot stay behind.
            ([("wait_idle", True)], {"a": clean}, 1, 0),
        ]
        for names, outputs, faults, notes in cases:
            with self.subTest(names=names, files=sorted(outputs)):
                f, n = ts.judge(names, outputs)
                self.assertEqual((len(f), len(n)), (faults, notes), (f, n))


if __name__ == "__main__":
    unittest.main()
