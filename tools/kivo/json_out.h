// The --json form of the tool's listings: one document on out(), built with
// a small writer that escapes strings and prints numbers as numbers.
//   kivo_tool::Json j(kivo_tool::out());
//   j.begin_object();
//   j.field("name", "eth0").field("mtu", 1500).field("up", true);
//   j.end_object();   // the outermost end writes the final newline
#ifndef KIVO_TOOL_JSON_OUT_H_
#define KIVO_TOOL_JSON_OUT_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace kivo_tool {

// True when the user asked for JSON (-j, --json, before or after COMMAND).
bool json_mode();

class Json {
 public:
  explicit Json(FILE *fp) : fp_(fp) {}
  Json &begin_object();
  Json &end_object();
  Json &begin_array();
  Json &end_array();
  // The key of the next value inside an object.
  Json &key(const char *k);
  Json &value(const std::string &s);
  Json &value(const char *s);  // null pointer: JSON null
  Json &value(bool b);
  Json &value(int v) { return value(static_cast<int64_t>(v)); }
  Json &value(unsigned v) { return value(static_cast<uint64_t>(v)); }
  Json &value(long long v) { return value(static_cast<int64_t>(v)); }
  Json &value(unsigned long long v) { return value(static_cast<uint64_t>(v)); }
  Json &value(int64_t v);
  Json &value(uint64_t v);
  // A non-finite number has no JSON form and is written as null.
  Json &value(double v);
  Json &null();
  template <typename T>
  Json &field(const char *k, const T &v) {
    key(k);
    return value(v);
  }

  // The text of `s` as a JSON string literal, quotes included.
  static std::string quote(const std::string &s);

 private:
  void separate();
  void raw(const std::string &s);

  FILE *fp_;
  // One entry per open container: whether it holds a value yet.
  std::vector<bool> open_;
  bool after_key_ = false;
};

}  // namespace kivo_tool

#endif  // KIVO_TOOL_JSON_OUT_H_
