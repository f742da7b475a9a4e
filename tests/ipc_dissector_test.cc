// The Wireshark dissector for local IPC frames on capture files written by
// hand: frames longer than one packet of the capture, cut over several and
// decoded whole, and values whose text holds no field separator.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"
#include "kivo_data.h"
#include "pcap_writer.h"
#include "test_support.h"

namespace {

// "STX", sequence, command, big-endian length, data, "ETX".
std::string ipc_frame(uint8_t seq, uint8_t cmd, const std::string &data) {
  std::string s = "STX";
  s.push_back((char)seq);
  s.push_back((char)cmd);
  kivo_test::PcapFile::be32(&s, (uint32_t)data.size());
  return s + data + "ETX";
}

// A request's data: function id, whether output is wanted, the values.
std::string request_data(uint32_t func, kivo_handle_t values) {
  std::string s;
  kivo_test::PcapFile::be32(&s, func);
  kivo_test::PcapFile::be32(&s, 1);
  std::vector<char> buf(1 << 20);
  int n = kivo_data_write_to_buf(values, buf.data(), (uint32_t)buf.size());
  EXPECT_GT(n, 0);
  s.append(buf.data(), (size_t)(n > 0 ? n : 0));
  return s;
}

TEST(IpcDissector, LargeFramesAreGatheredAcrossPacketsAndTimesHaveNoComma) {
  std::string tshark = kivo_test::find_program("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  ASSERT_TRUE(kivo_init());
  // Request 1: a time and a string of 400,000 bytes (more than one packet of
  // the capture can hold); request 2 small, in the other direction's gaps.
  kivo_data_time_t when = {1700000000, 5, 0};
  kivo_handle_t values = kivo_data_alloc(KIVO_DATA_TYPE_TIME, &when, nullptr);
  std::string big(400000, 'q');
  uint32_t big_len = (uint32_t)big.size();
  kivo_data_add_tail(values, kivo_data_alloc(KIVO_DATA_TYPE_STRING, big.data(), &big_len));
  std::string large = ipc_frame(1, 2, request_data(11, values));
  kivo_data_free(values);
  kivo_handle_t small = kivo_data_alloc(KIVO_DATA_TYPE_TIME, &when, nullptr);
  uint32_t seven = 7;
  kivo_data_add_tail(small, kivo_data_alloc(KIVO_DATA_TYPE_UINT32, &seven, nullptr));
  std::string tiny = ipc_frame(2, 2, request_data(12, small));
  kivo_data_free(small);
  kivo_uninit();

  // As a reader of the socket might get them: the large frame in pieces of
  // 65,536 bytes with an answer-direction packet between, then one chunk
  // holding the end of nothing and a whole small frame; and once more with
  // the large frame in one chunk that the writer has to cut.
  std::vector<kivo_test::SllChunk> chunks;
  for (size_t at = 0; at < large.size(); at += 65536) {
    chunks.push_back({true, large.substr(at, 65536)});
    if (at == 0) chunks.push_back({false, std::string("KIVO_IPC_NEGOTIATION\0", 21)});
  }
  chunks.push_back({true, tiny.substr(0, 5)});  // a header cut short
  chunks.push_back({true, tiny.substr(5)});
  chunks.push_back({true, large});
  kivo_test::TempDir dir;
  std::string cap = dir.file("ipc.pcap");
  kivo_test::write_sll_pcap(cap, chunks);
  std::string lua = std::string(KIVO_SOURCE_DIR) + "/tools/wireshark/kivo_ipc.lua";
  auto r =
      kivo_test::run_program({tshark, "-n", "-X", "lua_script:" + lua, "-r", cap, "-T", "fields",
                              "-e", "frame.number", "-e", "kivo_ipc.seq", "-e", "kivo_ipc.func_id",
                              "-e", "kivo_ipc.value.type", "-e", "kivo_ipc.value.text"},
                             {}, 120000);
  ASSERT_EQ(0, r.exit_code) << r.output.substr(0, 2000);
  const std::string &o = r.output;
  EXPECT_EQ(std::string::npos, o.find("bigger than maximum")) << o.substr(0, 2000);
  // Both copies of the large frame decode whole, each in the packet that
  // completes it: its function, both values, the string of full length.
  std::string want = "\t1\t11\t14,15\t1700000000 s + 5," + big + "\n";
  size_t first = o.find(want);
  ASSERT_NE(std::string::npos, first) << o.substr(0, 2000);
  EXPECT_NE(std::string::npos, o.find(want, first + 1)) << o.substr(0, 2000);
  EXPECT_NE(std::string::npos, o.find("\t2\t12\t14,5\t1700000000 s + 5,7\n")) << o.substr(0, 2000);
}

}  // namespace
