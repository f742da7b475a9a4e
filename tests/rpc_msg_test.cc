// RPC messages: golden encodings, the writer's checks, the reader and the
// lookups, and element bytes that do not fit.
#include <string.h>

#include <functional>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debug_level.h"
#include "kivo.h"
#include "kivo_rpc.h"
#include "kivo_rpc_internal.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kivo_test::CaptureStdout;

// Copies the whole encoded buffer, so a later comparison works on a snapshot that further writes
// to the message can't change.
Bytes bytes_of(kivo_rpc_msg_t *m) {
  const uint8_t *p = kivo_rpc_msg_get_raw_buffer(m);
  return Bytes(p, p + kivo_rpc_msg_buffer_len(m));
}

// Each test gets its own message between kivo_init and kivo_uninit. The handle in msg_ holds the
// first reference, which TearDown gives back.
class RpcMsg : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivo_init());
    msg_ = kivo_rpc_msg_create();
    ASSERT_NE(msg_, nullptr);
  }
  void TearDown() override {
    // Release returns the references that remain, so 0 also shows that the test dropped each extra
    // one it took. It has to come before kivo_uninit.
    EXPECT_EQ(kivo_rpc_msg_release(msg_), 0);
    kivo_uninit();
  }
  // Runs f and returns what it printed to stdout, which lets a test check the reason for a refusal
  // as well as its return code. The locals are destroyed in reverse order, so the capture goes
  // before the debug setting.
  std::string logged(const std::function<void()> &f) {
    kivo_test::DebugLevel debug;
    CaptureStdout out;
    f();
    return out.finish();
  }
  kivo_rpc_msg_t *msg_ = nullptr;
};

TEST_F(RpcMsg, GoldenEncodings) {
  ASSERT_EQ(kivo_rpc_msg_write_struct_begin(msg_, 5), 0);
  // The end call takes no id: it writes type 2 with the id of the struct it closes, here 5. The
  // four count bytes stay zero because nothing was written in between.
  ASSERT_EQ(kivo_rpc_msg_write_struct_end(msg_), 0);
  // Length 0 lets the writer work out the size. For "ab" it stores 2, then the two characters and
  // a zero byte that the length does not count.
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 1, MSG_ELM_TYPE_STRING, "ab", 0), 0);
  uint32_t u = 0x01020304;
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 2, MSG_ELM_TYPE_UINT32, &u, 4), 0);
  uint64_t big = 0x1122334455667788ull;
  // Numbers go out high byte first whatever the host order. Type 10 takes eight bytes here,
  // although the length passed is 0.
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 3, 10, &big, 0), 0);
  // A null element has no value, so it is just the three header bytes: the type and a two-byte id.
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 4, MSG_ELM_TYPE_NULL, nullptr, 0), 0);
  Bytes want = {0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05,        // struct
                0x3C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x61, 0x62, 0x00,        // "ab"
                0x20, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04,                          // u32
                0x0A, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // type 10
                0x00, 0x00, 0x04};
  EXPECT_EQ(bytes_of(msg_), want);
}

// Element 1 holds a number and an array, so its count is 2, and the array's own two numbers don't
// add to it. The walk is flat and goes into containers: begin and end markers appear as elements
// of their own, the end markers with the container's id and a count of 0.
TEST_F(RpcMsg, ChildCountsCountDirectChildren) {
  uint8_t one = 1;
  ASSERT_EQ(kivo_rpc_msg_write_struct_begin(msg_, 1), 0);
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 2, MSG_ELM_TYPE_UINT8, &one, 1), 0);
  ASSERT_EQ(kivo_rpc_msg_write_array_begin(msg_, 3), 0);
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 4, MSG_ELM_TYPE_UINT8, &one, 0), 0);
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 4, MSG_ELM_TYPE_UINT8, &one, 0), 0);
  ASSERT_EQ(kivo_rpc_msg_write_array_end(msg_), 0);
  ASSERT_EQ(kivo_rpc_msg_write_struct_end(msg_), 0);
  kivo_rpc_msg_iter_t *it = nullptr;
  ASSERT_EQ(kivo_rpc_msg_read_begin(msg_, &it), 0);
  struct Seen {
    uint8_t type;
    uint16_t id;
    uint32_t children;
  };
  std::vector<Seen> seen;
  // The iterator already stands on the first element after read_begin, so the body runs before the
  // first advance. read_next takes the pointer's address because it releases the iterator at the
  // end and sets it to null; no read_end may follow.
  do {
    seen.push_back({kivo_rpc_msg_element_type(it), kivo_rpc_msg_element_id(it),
                    kivo_rpc_msg_element_child_count(it)});
  } while (kivo_rpc_msg_read_next(&it) == 0);
  EXPECT_EQ(it, nullptr);  // released at the end
  const Seen want[] = {{1, 1, 2},  {30, 2, 0}, {3, 3, 2}, {30, 4, 0},
                       {30, 4, 0}, {4, 3, 0},  {2, 1, 0}};
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].type, want[i].type) << i;
    EXPECT_EQ(seen[i].id, want[i].id) << i;
    EXPECT_EQ(seen[i].children, want[i].children) << i;
  }
}

// Each refused call must leave the buffer byte for byte the same, including the child count in the
// array's header. The open array has taken INT8 (20) as its element type from its first child, and
// several cases break that rule.
TEST_F(RpcMsg, WriterChecksLeaveTheMessageAsItWas) {
  uint8_t b = 7;
  uint16_t h = 9;
  uint32_t u = 1;
  ASSERT_EQ(kivo_rpc_msg_write_array_begin(msg_, 1), 0);
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 2, MSG_ELM_TYPE_INT8, &b, 0), 0);
  Bytes before = bytes_of(msg_);
  // A call with the return code and the piece of log text it must produce. The codes differ by
  // function: id 0 gives -2 from write_element_value but -1 from write_struct_begin. The UINT32
  // case would not fit the array either, yet the wrong length is what gets reported.
  struct Case {
    std::function<int32_t()> call;
    int32_t rc;
    const char *log;
  } const cases[] = {
      {[&] { return kivo_rpc_msg_write_element_value(msg_, 3, MSG_ELM_TYPE_INT16, &h, 0); }, -1,
       "elm_type [21] mismatch, expect [20]"},
      {[&] { return kivo_rpc_msg_write_element_value(msg_, 3, MSG_ELM_TYPE_UINT32, &u, 2); }, -1,
       "invalid value len [2] for type [32], expect len [4]!"},
      {[&] { return kivo_rpc_msg_write_element_value(msg_, 0, MSG_ELM_TYPE_INT8, &b, 0); }, -2,
       "RVOF(elm_id != 0,-2) failed"},
      {[&] { return kivo_rpc_msg_write_element_value(msg_, 3, MSG_ELM_TYPE_STRUCT, &b, 0); }, -1,
       "unexpected elm_type [1]"},
      {[&] { return kivo_rpc_msg_write_struct_end(msg_); }, -1, "invalid operation"},
      {[&] { return kivo_rpc_msg_write_struct_begin(msg_, 0); }, -1, "RVOF(elm_id != 0,-1) failed"},
      {[&] { return kivo_rpc_msg_write_struct_begin(msg_, 4); }, -1, "RVOF(0 == rc,rc) failed"},
  };
  // The cases share one message and run in order, so a refusal that left something behind would
  // also show up in the cases after it.
  for (const auto &c : cases) {
    int32_t rc = 0;
    std::string log = logged([&] { rc = c.call(); });
    EXPECT_EQ(rc, c.rc) << c.log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(bytes_of(msg_), before) << c.log;
  }
  // Closing the array still works, so the refused struct_begin and struct_end calls did not
  // disturb which container is open.
  ASSERT_EQ(kivo_rpc_msg_write_array_end(msg_), 0);
  // The count follows the three header bytes as four bytes, high byte first, at indexes 3 to 6.
  // Index 6 is the low byte, and the one INT8 makes it 1.
  EXPECT_EQ(bytes_of(msg_)[3 + 3], 1);  // the array still counts one child
}

TEST_F(RpcMsg, ReaderCopiesInHostOrderAndPointsAtWireBytes) {
  int16_t s = -2;
  uint64_t v = 0x0102030405060708ull;
  const char text[] = "a\0b";  // zero bytes inside a string are kept
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 7, MSG_ELM_TYPE_INT16, &s, 0), 0);
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 8, MSG_ELM_TYPE_UINT64, &v, 8), 0);
  // The explicit length 3 carries the text past its inner zero byte.
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 9, MSG_ELM_TYPE_STRING, text, 3), 0);
  int16_t s2 = 0;
  uint32_t len = 0;
  // read_element converts to host order while copying: -2 travels as FF FE and comes back as -2,
  // with len set to the two bytes of the value.
  ASSERT_EQ(kivo_rpc_msg_read_element(msg_, 7, MSG_ELM_TYPE_INT16, &s2, sizeof(s2), &len), 0);
  EXPECT_EQ(s2, -2);
  EXPECT_EQ(len, 2u);
  void *p = nullptr;
  ASSERT_EQ(kivo_rpc_msg_get_element_ptr(msg_, 8, MSG_ELM_TYPE_UINT64, &p, &len), 0);
  EXPECT_EQ(len, 8u);
  // get_element_ptr does no conversion. A caller who wants the number has to swap the bytes on a
  // little-endian host.
  EXPECT_EQ(memcmp(p, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  char back[8] = {};
  ASSERT_EQ(kivo_rpc_msg_read_element(msg_, 9, MSG_ELM_TYPE_STRING, back, sizeof(back), &len), 0);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(memcmp(back, text, 3), 0);
  ASSERT_EQ(kivo_rpc_msg_get_element_ptr(msg_, 9, MSG_ELM_TYPE_STRING, &p, &len), 0);
  // The zero byte after the value is there to be read, though len stays 3 and leaves it out.
  EXPECT_EQ(static_cast<char *>(p)[3], '\0');

  std::string log = logged([&] {
    // A buffer that is too small is an error, not a shortened copy: two bytes can't hold the three
    // of the string.
    EXPECT_LT(kivo_rpc_msg_read_element(msg_, 9, MSG_ELM_TYPE_STRING, back, 2, &len), 0);
  });
  EXPECT_NE(log.find("element type [60], value_len [2] < actual size [3]"), std::string::npos);
  EXPECT_LT(kivo_rpc_msg_read_element(msg_, 99, MSG_ELM_TYPE_INT16, &s2, 2, &len), 0);
  log = logged(
      [&] { EXPECT_LT(kivo_rpc_msg_read_element(msg_, 7, MSG_ELM_TYPE_UINT16, &s2, 2, &len), 0); });
  EXPECT_NE(log.find("invalid element type [21], expect [31]"), std::string::npos);
}

TEST_F(RpcMsg, EmptyMessagesAndPastTheEnd) {
  kivo_rpc_msg_iter_t *it = nullptr;
  // Starting a read on an empty message succeeds. The iterator then stands at the end of the data,
  // where the accessors return id 0, type 0 or -1 and log the failed bound check.
  ASSERT_EQ(kivo_rpc_msg_read_begin(msg_, &it), 0);
  std::string log = logged([&] {
    EXPECT_EQ(kivo_rpc_msg_element_id(it), 0);
    EXPECT_EQ(kivo_rpc_msg_element_type(it), 0);
    // At the end of the data next_element gives -1; an element that does not fit gives -2, as the
    // received-bytes test below expects.
    EXPECT_EQ(kivo_rpc_msg_next_element(it), -1);
    void *p;
    EXPECT_EQ(kivo_rpc_msg_element_value_ptr(it, &p, nullptr), -1);
  });
  EXPECT_NE(log.find("RVOF(it->offset < it->msg->data_len,KIVO_RPC_INVALID_ELEM_ID) failed"),
            std::string::npos);
  EXPECT_NE(log.find("RVOF(it->offset < it->msg->data_len,MSG_ELM_TYPE_NULL) failed"),
            std::string::npos);
  EXPECT_NE(log.find("RVOF(it->offset < it->msg->data_len,-1) failed"), std::string::npos);
  // Unlike read_next, next_element takes the iterator by value and can't clear the caller's
  // pointer, so the caller ends the read.
  EXPECT_EQ(kivo_rpc_msg_read_end(it), 0);
  uint8_t b;
  EXPECT_LT(kivo_rpc_msg_read_element(msg_, 1, MSG_ELM_TYPE_UINT8, &b, 1, nullptr), 0);
  log = logged([&] {
    EXPECT_LT(kivo_rpc_msg_add_ref(nullptr), 0);
    EXPECT_EQ(kivo_rpc_msg_read_begin(msg_, nullptr), -1);
  });
  EXPECT_NE(log.find("RVON(msg_h,KIVO_ERRLN) failed"), std::string::npos);
  EXPECT_NE(log.find("RVON(it,-1) failed"), std::string::npos);
}

TEST_F(RpcMsg, GrowsInWholeStepsAndCountsReferences) {
  std::string big(70000, 'x');
  ASSERT_EQ(kivo_rpc_msg_write_element_value(msg_, 1, MSG_ELM_TYPE_STRING, big.data(),
                                             static_cast<uint32_t>(big.size())),
            0);
  // The element needs 3 + 4 + 70,000 + 1 = 70,008 bytes, and the capacity becomes 131,072, which
  // is twice 65,536.
  EXPECT_EQ(msg_->capacity, 131072u);
  EXPECT_EQ(kivo_rpc_msg_add_ref(msg_), 2);
  EXPECT_EQ(kivo_rpc_msg_release(msg_), 1);
  // The setter's result goes straight into the getter, so it must return the message handle.
  EXPECT_EQ(kivo_rpc_msg_get_user_data(kivo_rpc_msg_set_user_data(msg_, 77)), 77u);
  // A message created locally and not received starts with sequence number and tick at zero.
  EXPECT_EQ(kivo_rpc_msg_seq_no(msg_), 0u);
  EXPECT_EQ(kivo_rpc_msg_last_tick(msg_), 0u);
}

// Received bytes whose lengths lie: nothing is read past the data, and the
// walk ends at the first element that does not fit.
TEST(RpcMsgReceived, ElementsThatDoNotFitEndTheWalk) {
  // This test has no fixture, so it pairs kivo_init and kivo_uninit itself.
  ASSERT_TRUE(kivo_init());
  // In the first case the length is 0xFFFFFFFA. Adding the 7 header bytes and the closing zero
  // byte gives 2^32 + 2, which wraps to 2 in 32 bits and would seem to fit in the ten bytes
  // present. Bound checks must not rely on such a sum.
  const Bytes cases[] = {
      {0x3C, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFA, 'a', 'b', 0x00},  // length near 2^32
      {0x3C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 'a', 'b'},        // no zero byte
      {0x3C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 'a', 'b', 'c'},   // not a zero byte
      {0x20, 0x00, 0x02, 0x01, 0x02},                              // u32 cut short
      {0x01, 0x00},                                                // header cut short
  };
  for (const Bytes &c : cases) {
    // Building the message does not check its elements: even these bytes give a valid handle, and
    // the errors come out when they are read.
    kivo_rpc_msg_t *m = kivo::internal::rpc_msg_from_bytes(c.data(), c.size(), 1, 1000, 0);
    ASSERT_NE(m, nullptr);
    kivo_rpc_msg_iter_t *it = nullptr;
    ASSERT_EQ(kivo_rpc_msg_read_begin(m, &it), 0);
    void *p = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(kivo_rpc_msg_element_value_ptr(it, &p, &len), -1);
    EXPECT_EQ(kivo_rpc_msg_next_element(it), -2);
    kivo_rpc_msg_read_end(it);
    char buf[16];
    EXPECT_LT(kivo_rpc_msg_read_element(m, 1, MSG_ELM_TYPE_STRING, buf, sizeof(buf), &len), 0);
    kivo_rpc_msg_release(m);
  }
  // A good element followed by a cut one: the first is found, the walk ends.
  Bytes good_then_cut = {0x1E, 0x00, 0x01, 0x05, 0x3C, 0x00, 0x02, 0x00, 0x00, 0x10, 0x00};
  // The first element is a UINT8 with id 1 and value 5. The second is a string that announces
  // 0x1000 = 4,096 bytes with none following.
  kivo_rpc_msg_t *m =
      kivo::internal::rpc_msg_from_bytes(good_then_cut.data(), good_then_cut.size(), 1, 1000, 0);
  uint8_t v = 0;
  // The lookup meets id 1 before it reaches the cut element, so it succeeds. The length pointer
  // may be null when the caller doesn't need the size.
  EXPECT_EQ(kivo_rpc_msg_read_element(m, 1, MSG_ELM_TYPE_UINT8, &v, 1, nullptr), 0);
  EXPECT_EQ(v, 5);
  kivo_rpc_msg_iter_t *it = nullptr;
  ASSERT_EQ(kivo_rpc_msg_read_begin(m, &it), 0);
  // Stepping off the good element already reports -2, because the element it would land on does
  // not fit.
  EXPECT_EQ(kivo_rpc_msg_next_element(it), -2);
  kivo_rpc_msg_read_end(it);
  kivo_rpc_msg_release(m);
  kivo_uninit();
}

}  // namespace
