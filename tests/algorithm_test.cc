// CRC-16/MODBUS, the Internet checksum and the binary GCD.
#include <arpa/inet.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_algorithm.h"
#include "crc16_reference.h"

namespace {

// RFC 1071 taken literally: 16-bit words in network order, end-around carry.
uint16_t inet_reference(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i += 2) {
    sum += (uint32_t{p[i]} << 8) | (i + 1 < n ? p[i + 1] : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return htons(static_cast<uint16_t>(~sum));
}

TEST(Algorithm, Crc16CheckValues) {
  EXPECT_EQ(kivo_algorithm_crc_16("123456789", 9), 0x4B37);
  EXPECT_EQ(kivo_algorithm_crc_16("", 0), 0xFFFF);
  const uint8_t modbus[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  uint16_t crc = kivo_algorithm_crc_16(modbus, sizeof modbus);
  EXPECT_EQ(crc, 0x0A84);
  EXPECT_EQ(crc & 0xFF, 0x84);  // sent first

  std::mt19937 rng(5);
  std::vector<uint8_t> data(65535);
  for (auto &b : data) b = static_cast<uint8_t>(rng());
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 63, 64, 1000, 65535})
    EXPECT_EQ(kivo_algorithm_crc_16(data.data() + 3 % len, static_cast<uint16_t>(len - 3 % len)),
              kivo_test::crc16_bitwise(data.data() + 3 % len, len - 3 % len))
        << len;
}

TEST(Algorithm, InternetChecksum) {
  // RFC 1071 section 3: the sum of 00 01 f2 03 f4 f5 f6 f7 is ddf2.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  uint16_t c = kivo_algorithm_inet_chksum(rfc, sizeof rfc);
  uint8_t stored[2];
  memcpy(stored, &c, 2);
  EXPECT_EQ(stored[0], 0x22);
  EXPECT_EQ(stored[1], 0x0d);

  const uint8_t ip[] = {0x45, 0x00, 0x00, 0x1C};
  c = kivo_algorithm_inet_chksum(ip, sizeof ip);
  memcpy(stored, &c, 2);
  EXPECT_EQ(stored[0], 0xBA);
  EXPECT_EQ(stored[1], 0xE3);

  // A checksum over data with its checksum inserted verifies to zero.
  uint8_t hdr[20] = {0x45, 0, 0,  0x54, 0x12, 0x34, 0x40, 0, 0x40, 0x01,
                     0,    0, 10, 0,    0,    1,    10,   0, 0,    2};
  c = kivo_algorithm_inet_chksum(hdr, sizeof hdr);
  memcpy(hdr + 10, &c, 2);
  EXPECT_EQ(kivo_algorithm_inet_chksum(hdr, sizeof hdr), 0);

  EXPECT_EQ(kivo_algorithm_inet_chksum(rfc, 0), 0xFFFF);
  EXPECT_EQ(kivo_algorithm_inet_chksum(rfc, -5), 0xFFFF);
}

TEST(Algorithm, InternetChecksumOfLongInputs) {
  // All 0xFF bytes overflow a 32-bit sum beyond 128 KiB; random data of
  // every odd and even length must match the reference.
  for (size_t len : {131072, 131074, 262144, 1 << 22, (1 << 22) + 1}) {
    std::vector<uint8_t> ff(len, 0xFF);
    EXPECT_EQ(kivo_algorithm_inet_chksum(ff.data(), static_cast<int>(len)),
              inet_reference(ff.data(), len))
        << len;
  }
  std::mt19937 rng(6);
  std::vector<uint8_t> data(300000);
  for (auto &b : data) b = static_cast<uint8_t>(rng());
  for (size_t len : {1, 2, 3, 5, 6, 7, 1023, 4096, 299999, 300000})
    EXPECT_EQ(kivo_algorithm_inet_chksum(data.data(), static_cast<int>(len)),
              inet_reference(data.data(), len))
        << len;
}

TEST(Algorithm, Gcd) {
  struct {
    uint64_t a, b, want;
  } cases[] = {
      {48, 18, 6},
      {18, 48, 6},
      {0, 7, 7},
      {7, 0, 7},
      {0, 0, 0},
      {1, UINT64_MAX, 1},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {1ull << 63, 1ull << 40, 1ull << 40},
      {3ull * 5 * 7 * (1ull << 20), 5ull * 11 * (1ull << 33), 5ull << 20},
      {4294967291ull * 4294967279ull, 4294967291ull * 3, 4294967291ull},
  };
  for (const auto &c : cases) EXPECT_EQ(kivo_gcd_u64(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
