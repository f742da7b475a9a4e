// The Wireshark dissector for RPC frames, checked on real loopback traffic:
// "kivo rpc serve" answering "kivo rpc ping" and "kivo rpc send-file", and
// frames written by hand (both keep-alives, the file-transfer ids, a nested
// element tree sent in two TCP segments, a stray byte before a frame),
// captured with tshark and decoded by the script.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kivo.h"
#include "kivo_rpc.h"
#include "pcap_writer.h"
#include "test_support.h"

namespace {

// A program running in the background, its output in a file.
class Background {
 public:
  Background(const std::vector<std::string> &argv, const std::string &log) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() { stop(SIGKILL); }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Asks it to end with `sig`, killing it after a few seconds.
  void stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

template <typename F>
bool wait_until(F f, int ms = 10000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

int connect_to(int port, uint32_t addr = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

void put32(std::string *s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// A whole frame: header and the message's element bytes.
std::string frame(uint32_t seq, uint32_t id, uint32_t flag, kivo_rpc_msg_t *msg) {
  uint32_t n = msg ? kivo_rpc_msg_buffer_len(msg) : 0;
  std::string s = "KrPC";
  put32(&s, 16 + n);
  put32(&s, seq);
  put32(&s, id);
  put32(&s, n);
  put32(&s, flag);
  if (n > 0) s.append(reinterpret_cast<char *>(kivo_rpc_msg_get_raw_buffer(msg)), n);
  return s;
}

bool send_all(int fd, const std::string &s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

bool read_n(int fd, size_t n, std::string *out) {
  out->clear();
  while (out->size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char buf[4096];
    ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out->size()), 0);
    if (r <= 0) return false;
    out->append(buf, static_cast<size_t>(r));
  }
  return true;
}

// Reads one reply frame; its sequence number in *seq.
bool read_reply(int fd, uint32_t *seq) {
  std::string h, body;
  if (!read_n(fd, 8, &h) || h.compare(0, 4, "KrPC") != 0) return false;
  uint32_t len = ntohl(*reinterpret_cast<const uint32_t *>(h.data() + 4));
  if (!read_n(fd, len, &body) || len < 8) return false;
  *seq = ntohl(*reinterpret_cast<const uint32_t *>(body.data()));
  return true;
}

// Lines of tshark's field output whose first field is `key`.
std::vector<std::string> rows_with(const std::string &out, const std::string &needle) {
  std::vector<std::string> rows;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.find(needle) != std::string::npos) rows.push_back(line);
    start = end + 1;
  }
  return rows;
}

#ifndef KIVO_TOOL_PATH
#define KIVO_TOOL_PATH ""
#endif

TEST(RpcDissector, DecodesCapturedLoopbackTraffic) {
  if (std::string(KIVO_TOOL_PATH).empty()) GTEST_SKIP() << "the kivo tool is not built";
  std::string tshark = kivo_test::find_program("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  kivo_test::TempDir dir;
  int port = kivo_test::free_tcp_port();
  ASSERT_GT(port, 0);
  std::string ports = std::to_string(port);
  std::string cap = dir.file("rpc.pcapng");
  std::string cap_log = dir.file("tshark.log");
  Background capture({tshark, "-n", "-q", "-i", "lo", "-f", "tcp port " + ports, "-w", cap},
                     cap_log);
  bool capturing = wait_until([&] {
    return kivo_test::read_file(cap_log).find("Capturing on") != std::string::npos ||
           !capture.running();
  });
  if (!capturing || !capture.running() ||
      kivo_test::read_file(cap_log).find("Capturing on") == std::string::npos) {
    GTEST_SKIP() << "capture on the loopback interface is not permitted here: "
                 << kivo_test::read_file(cap_log);
  }
  std::string inbox = dir.file("inbox");
  ASSERT_EQ(0, mkdir(inbox.c_str(), 0700));
  Background server({KIVO_TOOL_PATH, "rpc", "serve", "--files", inbox, "127.0.0.1", ports},
                    dir.file("serve.log"));
  int fd = -1;
  ASSERT_TRUE(wait_until([&] { return (fd = connect_to(port)) >= 0; }))
      << kivo_test::read_file(dir.file("serve.log"));
  // tshark reports capturing a little before packets reach the file: probe
  // until the file grows, with connections to the port on 127.0.0.2, where
  // nobody listens (the refusals are captured, the server sees nothing).
  size_t header = kivo_test::read_file(cap).size();
  ASSERT_TRUE(wait_until(
      [&] {
        int probe = connect_to(port, INADDR_LOOPBACK + 1);
        if (probe >= 0) close(probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return kivo_test::read_file(cap).size() > header;
      },
      30000))
      << kivo_test::read_file(cap_log);

  auto ping = kivo_test::run_program(
      {KIVO_TOOL_PATH, "rpc", "ping", "127.0.0.1", ports, "-n", "3", "--size", "5"}, {}, 30000);
  ASSERT_EQ(0, ping.exit_code) << ping.output << kivo_test::read_file(dir.file("serve.log"));

  uint32_t seq = 0;
  // Both keep-alives; only the 24-byte one is answered.
  ASSERT_TRUE(send_all(fd, std::string("KrPC\0\0\0\0", 8)));
  ASSERT_TRUE(send_all(fd, frame(0, 0, 0, nullptr)));
  ASSERT_TRUE(read_reply(fd, &seq));
  EXPECT_EQ(0u, seq);

  // The file-transfer requests, answered whether or not the server takes files.
  kivo_rpc_msg_t *begin = kivo_rpc_msg_create();
  uint32_t size = 3, block = 512;
  kivo_rpc_msg_write_element_value(begin, 3, MSG_ELM_TYPE_STRING, "dst.bin", 0);
  kivo_rpc_msg_write_element_value(begin, 6, MSG_ELM_TYPE_STRING,
                                   "900150983cd24fb0d6963f7d28e17f72", 0);
  kivo_rpc_msg_write_element_value(begin, 4, MSG_ELM_TYPE_UINT32, &size, 4);
  kivo_rpc_msg_write_element_value(begin, 1, MSG_ELM_TYPE_UINT32, &block, 4);
  ASSERT_TRUE(send_all(fd, frame(21, 10, 1, begin)));
  ASSERT_TRUE(read_reply(fd, &seq));
  EXPECT_EQ(21u, seq);
  kivo_rpc_msg_release(begin);
  kivo_rpc_msg_t *blk = kivo_rpc_msg_create();
  uint64_t token = 77;
  kivo_rpc_msg_write_element_value(blk, 5, MSG_ELM_TYPE_UINT64, &token, 8);
  kivo_rpc_msg_write_element_value(blk, 2, MSG_ELM_TYPE_STRING, "abc", 3);
  ASSERT_TRUE(send_all(fd, frame(22, 11, 1, blk)));
  ASSERT_TRUE(read_reply(fd, &seq));
  kivo_rpc_msg_release(blk);
  kivo_rpc_msg_t *end = kivo_rpc_msg_create();
  kivo_rpc_msg_write_element_value(end, 5, MSG_ELM_TYPE_UINT64, &token, 8);
  ASSERT_TRUE(send_all(fd, frame(23, 12, 1, end)));
  ASSERT_TRUE(read_reply(fd, &seq));
  kivo_rpc_msg_release(end);

  // struct(1) { u8(2) = 7, array(3) [i16(4) = -2, i16(4) = 300] }, string(5),
  // sent in two segments split inside the array.
  kivo_rpc_msg_t *tree = kivo_rpc_msg_create();
  uint8_t u8 = 7;
  int16_t a = -2, b = 300;
  kivo_rpc_msg_write_struct_begin(tree, 1);
  kivo_rpc_msg_write_element_value(tree, 2, MSG_ELM_TYPE_UINT8, &u8, 1);
  kivo_rpc_msg_write_array_begin(tree, 3);
  kivo_rpc_msg_write_element_value(tree, 4, MSG_ELM_TYPE_INT16, &a, 2);
  kivo_rpc_msg_write_element_value(tree, 4, MSG_ELM_TYPE_INT16, &b, 2);
  kivo_rpc_msg_write_array_end(tree);
  kivo_rpc_msg_write_struct_end(tree);
  kivo_rpc_msg_write_element_value(tree, 5, MSG_ELM_TYPE_STRING, "tail", 0);
  std::string split = frame(31, 1001, 1, tree);
  kivo_rpc_msg_release(tree);
  ASSERT_TRUE(send_all(fd, split.substr(0, 40)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(send_all(fd, split.substr(40)));
  ASSERT_TRUE(read_reply(fd, &seq));
  EXPECT_EQ(31u, seq);
  // A stray first byte of the magic in front of a frame: shown apart, and
  // the frame after it still decoded.
  ASSERT_TRUE(send_all(fd, "K" + frame(41, 1002, 1, nullptr)));
  ASSERT_TRUE(read_reply(fd, &seq));
  EXPECT_EQ(41u, seq);
  close(fd);

  // A real transfer of 1000 bytes: begin, one block (the server picks the
  // block size), end.
  std::string src = dir.file("src.bin");
  kivo_test::write_file(src, std::string(1000, 'f'));
  auto sent = kivo_test::run_program(
      {KIVO_TOOL_PATH, "rpc", "send-file", "127.0.0.1", ports, src, "got.bin"}, {}, 30000);
  ASSERT_EQ(0, sent.exit_code) << sent.output << kivo_test::read_file(dir.file("serve.log"));
  EXPECT_EQ(std::string(1000, 'f'), kivo_test::read_file(inbox + "/got.bin"));

  // Give the capture time to take the last packets.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  capture.stop(SIGINT);
  server.stop(SIGTERM);

  std::string lua = std::string(KIVO_SOURCE_DIR) + "/tools/wireshark/kivo_rpc.lua";
  auto r = kivo_test::run_program({tshark, "-n",
                                   "-X",   "lua_script:" + lua,
                                   "-d",   "tcp.port==" + ports + ",kivo_rpc",
                                   "-r",   cap,
                                   "-Y",   "kivo_rpc",
                                   "-T",   "fields",
                                   "-E",   "occurrence=a",
                                   "-E",   "aggregator=|",
                                   "-e",   "kivo_rpc.keepalive",
                                   "-e",   "kivo_rpc.seq_no",
                                   "-e",   "kivo_rpc.reply",
                                   "-e",   "kivo_rpc.msg_id",
                                   "-e",   "kivo_rpc.rsp_code",
                                   "-e",   "kivo_rpc.elem.name",
                                   "-e",   "kivo_rpc.elem.value",
                                   "-e",   "kivo_rpc.elem.depth",
                                   "-e",   "tcp.segment.count",
                                   "-e",   "kivo_rpc.bad"},
                                  {}, 60000);
  ASSERT_EQ(0, r.exit_code) << r.output;
  const std::string &o = r.output;
  // Pings: requests carrying the payload and their replies with code 0.
  EXPECT_EQ(3u, rows_with(o, "\tFalse\t1000\t\t\tppppp\t0\t").size() +
                    rows_with(o, "\t0\t1000\t\t\tppppp\t0\t").size())
      << o;
  EXPECT_FALSE(rows_with(o, "\t1000\t0\t\tppppp\t").empty()) << o;  // a reply
  // Keep-alives: the 8-byte form, the 24-byte one and its negative reply.
  EXPECT_FALSE(rows_with(o, "8-byte\t").empty()) << o;
  EXPECT_FALSE(rows_with(o, "24-byte\t0\t").empty()) << o;
  auto ka_reply = rows_with(o, "24-byte reply\t0\t");
  ASSERT_FALSE(ka_reply.empty()) << o;
  EXPECT_NE(std::string::npos, ka_reply[0].find("\t0\t-")) << ka_reply[0];
  // File transfer: message names and element names.
  EXPECT_FALSE(rows_with(o, "\t21\t").empty()) << o;
  EXPECT_FALSE(rows_with(o,
                         "file name|MD5 sum|file size|block size\tdst.bin|"
                         "900150983cd24fb0d6963f7d28e17f72|3|512\t")
                   .empty())
      << o;
  EXPECT_FALSE(rows_with(o, "file token|block data\t77|abc\t").empty()) << o;
  EXPECT_FALSE(rows_with(o, "\t23\t").empty()) << o;
  // The split frame, reassembled from its two segments, with its tree.
  auto nested = rows_with(o, "\t31\t");
  ASSERT_EQ(2u, nested.size()) << o;  // request and reply
  EXPECT_NE(std::string::npos, nested[0].find("\t7|-2|300|tail\t0|1|1|2|2|0\t2")) << nested[0];
  auto stray = rows_with(o, "\t41\t");
  ASSERT_EQ(2u, stray.size()) << o;
  EXPECT_NE(std::string::npos, stray[0].find("\t0\t1002\t")) << stray[0];
  EXPECT_NE(std::string::npos, stray[0].find("\t4b")) << stray[0];  // the stray "K"
  // The transfer: its begin named, its replies with code 0 and their elements.
  EXPECT_FALSE(rows_with(o, "file name|MD5 sum|file size|block size\tgot.bin|").empty()) << o;
  EXPECT_FALSE(rows_with(o, "\t10\t0\tfile token").empty()) << o;
  EXPECT_FALSE(rows_with(o, "\t11\t0\twrite size\t1000\t").empty()) << o;
  EXPECT_FALSE(rows_with(o, "\t12\t0\twrite size\t1000\t").empty()) << o;
}

// Elements by hand: type, big-endian id, then the value.
void element(std::string *s, uint8_t type, uint16_t id) {
  s->push_back((char)type);
  s->push_back((char)(id >> 8));
  s->push_back((char)id);
}

std::string raw_frame(uint32_t seq, uint32_t id, const std::string &data) {
  std::string s = "KrPC";
  put32(&s, 16 + (uint32_t)data.size());
  put32(&s, seq);
  put32(&s, id);
  put32(&s, (uint32_t)data.size());
  put32(&s, 1);
  return s + data;
}

// 100,000 nested structs stay one frame with every element (shown flat past
// a depth, with a note), and a string with zero bytes is shown whole.
TEST(RpcDissector, DeepNestingAndZeroBytesInStrings) {
  std::string tshark = kivo_test::find_program("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
  const int depth = kivo_test::kSanitized ? 20000 : 100000;
  std::string deep;
  for (int i = 0; i < depth; ++i) {
    element(&deep, 1, 1);
    put32(&deep, 1);
  }
  element(&deep, 30, 9);  // uint8 = 5 at the bottom
  deep.push_back(5);
  for (int i = 0; i < depth; ++i) element(&deep, 2, 1);
  element(&deep, 22, 8);  // int32 = 77 after the nest
  put32(&deep, 77);
  std::string zeros;
  element(&zeros, 60, 7);
  put32(&zeros, 7);
  zeros += std::string("a\0b\0\0cd", 7);
  zeros.push_back('\0');
  kivo_test::TempDir dir;
  std::string cap = dir.file("rpc.pcap");
  kivo_test::write_tcp_stream_pcap(cap, 7411,
                                   {raw_frame(1, 1001, deep), raw_frame(2, 1002, zeros)});
  std::string lua = std::string(KIVO_SOURCE_DIR) + "/tools/wireshark/kivo_rpc.lua";
  auto r = kivo_test::run_program({tshark, "-n",
                                   "-X",   "lua_script:" + lua,
                                   "-d",   "tcp.port==7411,kivo_rpc",
                                   "-r",   cap,
                                   "-Y",   "kivo_rpc",
                                   "-T",   "fields",
                                   "-E",   "occurrence=a",
                                   "-E",   "aggregator=|",
                                   "-e",   "kivo_rpc.seq_no",
                                   "-e",   "kivo_rpc.elem.value",
                                   "-e",   "kivo_rpc.elem.len",
                                   "-e",   "_ws.expert.message"},
                                  {}, 120000);
  ASSERT_EQ(0, r.exit_code) << r.output.substr(0, 2000);
  const std::string &o = r.output;
  EXPECT_EQ(std::string::npos, o.find("Maximum tree depth")) << o.substr(0, 2000);
  auto first = rows_with(o, "1\t");
  ASSERT_FALSE(first.empty()) << o.substr(0, 2000);
  EXPECT_NE(std::string::npos, first[0].find("\t5|77\t")) << first[0].substr(0, 300);
  EXPECT_NE(std::string::npos, first[0].find("nested deeper than 64 are shown flat"))
      << first[0].substr(0, 300);
  EXPECT_EQ(std::string::npos, first[0].find("left open")) << first[0].substr(0, 300);
  auto second = rows_with(o, "2\t");
  ASSERT_FALSE(second.empty()) << o.substr(0, 2000);
  EXPECT_NE(std::string::npos, second[0].find("\ta\\0b\\0\\0cd\t7")) << second[0];
}

}  // namespace
