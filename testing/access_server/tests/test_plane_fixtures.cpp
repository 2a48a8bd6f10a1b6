// The plane's committed fixtures come from a third reading of the protocol (a
// Python generator); the stand-in must seal and open them the same way.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "envelope.h"
#include "packet.h"

namespace tvx::access {
namespace {

using Record = std::map<std::string, std::string>;

// Each non-comment line becomes one record: its first word is the name, the rest are key=value
// items split on whitespace. Names may repeat and file order is kept. A file that cannot be opened
// gives an empty vector, which the test turns into a failure.
std::vector<std::pair<std::string, Record>> load() {
  std::vector<std::pair<std::string, Record>> out;
  std::ifstream in(TVX_SOURCE_DIR "/plane/tests/fixtures/fixtures.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string name, item;
    f >> name;
    Record r;
    while (f >> item) {
      // The split is at the first '=', so "a=b=c" stores "b=c" under "a". An item without '=' is
      // skipped.
      auto eq = item.find('=');
      if (eq != std::string::npos) r[item.substr(0, eq)] = item.substr(eq + 1);
    }
    out.emplace_back(name, std::move(r));
  }
  return out;
}

Bytes hex(const std::string& s) { return from_hex(s).value(); }

TEST(PlaneFixtures, SealAndOpenAlike) {
  auto records = load();
  ASSERT_FALSE(records.empty()) << "the committed fixtures (plane/tests/fixtures/fixtures.txt) are missing";
  int envelopes = 0, client = 0, server = 0;
  // The record is taken by non-const reference because r[...] inserts an empty string for an
  // absent key.
  for (auto& [name, r] : records) {
    SCOPED_TRACE(name + " " + r["datagram"].substr(0, 32));
    Bytes d = hex(r["datagram"]);
    Bytes shuf = hex(r["shuf_key"]);
    auto opened = open_envelope(view(d), view(shuf));
    if (name == "envelope") {
      ASSERT_TRUE(opened.payload);
      EXPECT_EQ(*opened.payload, hex(r["payload"]));
      // Same seed, same draws: the sealed bytes must match exactly.
      XorShift rng(static_cast<uint32_t>(std::stoul(r["seed"])));
      // The generator is built anew from the record's own seed, so the draws do not depend on
      // which records came before.
      EXPECT_EQ(seal(view(hex(r["payload"])), view(shuf), rng).value(), d);
      ++envelopes;
    } else if (name == "plain_envelope") {
      ASSERT_TRUE(opened.payload);
      EXPECT_EQ(*opened.payload, hex(r["payload"]));
    } else if (name == "client_packet") {
      ASSERT_TRUE(opened.payload);
      auto c = open_client_data(view(*opened.payload), view(hex(r["aes_key"])));
      ASSERT_TRUE(c);
      EXPECT_EQ(c->kind, std::stoul(r["kind"]));
      EXPECT_EQ(c->outer_sid, std::stoull(r["session"]));
      // The envelope-side id and the one inside the encrypted part must both equal the single
      // session field.
      EXPECT_EQ(c->inner_sid, std::stoull(r["session"]));
      EXPECT_EQ(c->contents, hex(r["body"]));
      ++client;
    } else if (name == "server_packet") {
      ASSERT_TRUE(opened.payload);
      auto s = open_server_data(view(*opened.payload), view(hex(r["aes_key"])));
      // An ignored packet must still open as an envelope but give nothing here. A record without
      // the field takes the other branch.
      if (r["ignored"] == "1") {
        EXPECT_FALSE(s);
      } else {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->first, std::stoul(r["kind"]));
        EXPECT_EQ(s->second, hex(r["contents"]));
      }
      ++server;
    }
  }
  // Without these counts the test would pass when no record name matched a branch.
  EXPECT_GT(envelopes, 0);
  EXPECT_GT(client, 0);
  EXPECT_GT(server, 0);
}

}  // namespace
}  // namespace tvx::access
