#pragma once
// Records of the fixture file written by fixtures/gen_fixtures.py: a name, then
// key=value fields (hex, or decimal for the numeric keys).

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"

namespace tvx::plane::testing {

struct Record {
  std::string name;
  std::map<std::string, std::string> fields;

  Bytes bytes(const std::string& key) const { return hex(fields.at(key)); }
  std::uint64_t number(const std::string& key) const { return std::stoull(fields.at(key)); }
};

inline std::vector<Record> read_records(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<Record> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Record r;
    words >> r.name;
    std::string item;
    while (words >> item) {
      auto eq = item.find('=');
      r.fields[item.substr(0, eq)] = item.substr(eq + 1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

inline std::string fixture_dir() { return std::string(TVX_SOURCE_DIR) + "/plane/tests/fixtures"; }

}  // namespace tvx::plane::testing
