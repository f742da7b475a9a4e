// Capture files written by hand for the dissector tests: classic pcap with
// a snapshot length of 262144, the most tshark takes in one packet.
#ifndef KIVO_TESTS_PCAP_WRITER_H_
#define KIVO_TESTS_PCAP_WRITER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kivo_test {

constexpr uint32_t kPcapSnaplen = 262144;

class PcapFile {
 public:
  explicit PcapFile(uint32_t linktype) {
    le32(0xa1b2c3d4);
    le16(2);
    le16(4);
    le32(0);
    le32(0);
    le32(kPcapSnaplen);
    le32(linktype);
  }
  // One packet of `bytes` (at most the snapshot length).
  void packet(const std::string &bytes) {
    le32(++time_);
    le32(0);
    le32((uint32_t)bytes.size());
    le32((uint32_t)bytes.size());
    out_ += bytes;
  }
  void save(const std::string &path) const { write_file(path, out_); }

  static void be16(std::string *s, uint16_t v) {
    s->push_back((char)(v >> 8));
    s->push_back((char)v);
  }
  static void be32(std::string *s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s->push_back((char)(v >> (8 * i)));
  }

 private:
  void le32(uint32_t v) { out_.append(reinterpret_cast<const char *>(&v), 4); }
  void le16(uint16_t v) { out_.append(reinterpret_cast<const char *>(&v), 2); }
  std::string out_;
  uint32_t time_ = 0;
};

// The bytes of one direction of a TCP connection from 127.0.0.1:40000 to
// 127.0.0.1:`port`, cut into Ethernet/IPv4/TCP segments of at most
// `segment` bytes with running sequence numbers (checksums left 0, which
// tshark does not check by default).
// Each of `messages` starts a segment of its own.
inline void write_tcp_stream_pcap(const std::string &path, uint16_t port,
                                  const std::vector<std::string> &messages,
                                  size_t segment = 60000) {
  PcapFile f(1);  // Ethernet
  uint32_t seq = 1000;
  for (const std::string &data : messages)
    for (size_t at = 0; at < data.size(); at += segment) {
      std::string piece = data.substr(at, segment);
      std::string p(12, '\0');  // MAC addresses
      PcapFile::be16(&p, 0x0800);
      p.push_back(0x45);
      p.push_back(0);
      PcapFile::be16(&p, (uint16_t)(20 + 20 + piece.size()));
      PcapFile::be16(&p, 0);
      PcapFile::be16(&p, 0x4000);  // don't fragment
      p.push_back(64);
      p.push_back(6);  // TCP
      PcapFile::be16(&p, 0);
      PcapFile::be32(&p, 0x7f000001);
      PcapFile::be32(&p, 0x7f000001);
      PcapFile::be16(&p, 40000);
      PcapFile::be16(&p, port);
      PcapFile::be32(&p, seq);
      PcapFile::be32(&p, 1);
      p.push_back(0x50);
      p.push_back(0x18);  // PSH, ACK
      PcapFile::be16(&p, 65535);
      PcapFile::be16(&p, 0);
      PcapFile::be16(&p, 0);
      p += piece;
      f.packet(p);
      seq += (uint32_t)piece.size();
    }
  f.save(path);
}

// Local-socket traffic as Linux cooked packets of protocol 0x88B5, one per
// chunk; a chunk too long for one packet is cut over several, as a reader
// of the socket would have got it.
struct SllChunk {
  bool to_server;
  std::string bytes;
};
inline void write_sll_pcap(const std::string &path, const std::vector<SllChunk> &chunks) {
  PcapFile f(113);
  const size_t most = kPcapSnaplen - 16;
  for (const auto &c : chunks) {
    for (size_t at = 0; at < c.bytes.size() || at == 0; at += most) {
      std::string p;
      PcapFile::be16(&p, c.to_server ? 4 : 0);  // sent by us / to us
      PcapFile::be16(&p, 772);                  // loopback
      PcapFile::be16(&p, 0);
      p.append(8, '\0');
      PcapFile::be16(&p, 0x88B5);
      p += c.bytes.substr(at, most);
      f.packet(p);
      if (c.bytes.empty()) break;
    }
  }
  f.save(path);
}

}  // namespace kivo_test

#endif  // KIVO_TESTS_PCAP_WRITER_H_
