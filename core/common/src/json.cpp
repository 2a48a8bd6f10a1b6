#include "common/json.h"

#include <limits>
#include <set>
#include <vector>

namespace tvx::json {

namespace {

struct DuplicateKey {
  std::string key;
};

std::string describe(const std::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what[0] == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("parse error at line 1, column 1: byte order mark is not allowed");
  }
  std::vector<std::set<std::string>> open;
  auto cb = [&open](int, Value::parse_event_t ev, Value& parsed) -> bool {
    switch (ev) {
      case Value::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Value::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return fail("duplicate key `" + d.key + "`");
  } catch (const std::exception& e) {
    return fail(describe(e));
  }
}

std::string write_compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string write_compact(const Ordered& v) { return v.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
std::string write_pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }
std::string write_pretty(const Ordered& v) { return v.dump(2, ' ', false, Ordered::error_handler_t::replace); }

const Value* get_member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* get_string(const Value& obj, std::string_view key) {
  const Value* m = get_member(obj, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const bool* get_bool(const Value& obj, std::string_view key) {
  const Value* m = get_member(obj, key);
  return m && m->is_boolean() ? m->get_ptr<const bool*>() : nullptr;
}

std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace tvx::json

namespace tvx {
namespace {

template <class J>
void wipe_texts(J& doc) noexcept {
  if (doc.is_string()) {
    wipe(doc.template get_ref<std::string&>());
  } else if (doc.is_structured()) {
    for (auto& item : doc) wipe_texts(item);
  }
}

}  // namespace

void wipe(json::Value& doc) noexcept { wipe_texts(doc); }
void wipe(json::Ordered& doc) noexcept { wipe_texts(doc); }

}  // namespace tvx
