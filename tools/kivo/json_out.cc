/*
 * Writes a JSON document to a stdio stream as the calls come in, keeping only one flag per open
 * container. Each value, key and opening bracket passes through separate(), which decides whether
 * a comma is due. An end call pops the stack, so it needs a matching begin call, and inside an
 * object key() must come before each value.
 */
#include "json_out.h"

#include <inttypes.h>
#include <math.h>

namespace kivo_tool {

std::string Json::quote(const std::string &s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          q += buf;
        } else {
          // Bytes above 0x7f pass as they are: names from the system are
          // UTF-8 on the machines this tool runs on.
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

void Json::raw(const std::string &s) { fputs(s.c_str(), fp_); }

// For {"a":1,"b":2}, key a finds the flag false and sets it, the value 1 only clears after_key_,
// and key b finds the flag true and prints the comma.
void Json::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    if (open_.back()) fputc(',', fp_);
    open_.back() = true;
  }
}

Json &Json::begin_object() {
  separate();
  fputc('{', fp_);
  open_.push_back(false);
  return *this;
}

Json &Json::end_object() {
  fputc('}', fp_);
  open_.pop_back();
  if (open_.empty()) fputc('\n', fp_);
  return *this;
}

Json &Json::begin_array() {
  separate();
  fputc('[', fp_);
  open_.push_back(false);
  return *this;
}

Json &Json::end_array() {
  fputc(']', fp_);
  open_.pop_back();
  if (open_.empty()) fputc('\n', fp_);
  return *this;
}

Json &Json::key(const char *k) {
  separate();
  raw(quote(k));
  fputc(':', fp_);
  after_key_ = true;
  return *this;
}

Json &Json::value(const std::string &s) {
  separate();
  raw(quote(s));
  return *this;
}

Json &Json::value(const char *s) { return s != nullptr ? value(std::string(s)) : null(); }

Json &Json::value(bool b) {
  separate();
  raw(b ? "true" : "false");
  return *this;
}

Json &Json::value(int64_t v) {
  separate();
  fprintf(fp_, "%" PRId64, v);
  return *this;
}

Json &Json::value(uint64_t v) {
  separate();
  fprintf(fp_, "%" PRIu64, v);
  return *this;
}

Json &Json::value(double v) {
  // Must stay ahead of separate(): null() calls it too, and a second call would print a stray
  // comma.
  if (!isfinite(v)) return null();
  separate();
  // Enough digits for the measurements the tool prints, never an exponent
  // that a reader of the plain output would not recognise.
  fprintf(fp_, "%.3f", v);
  return *this;
}

Json &Json::null() {
  separate();
  raw("null");
  return *this;
}

}  // namespace kivo_tool
