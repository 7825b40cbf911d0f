/*
 * Computes CRC-32C checksums, using the processor's crc32 instruction when the CPU supports it and
 * a byte table otherwise. input_digest hashes the bytes of a named regular file, or else the name
 * text itself. check_same_inputs compares these digests across processes and stops on the first
 * input that differs.
 */
#include "checksum_mod.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "dist_mod.h"
#include "format_mod.h"
#include "frame_mod.h"

namespace vx {

namespace {

constexpr std::uint32_t poly_reflected = 0x82F63B78u;

// Each entry is the remainder of one byte value after eight reflected shift steps.
std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ poly_reflected : c >> 1;
    t[i] = c;
  }
  return t;
}

std::uint32_t crc_table(std::uint32_t c, const unsigned char* p, std::size_t n) {
  // Built once, on the first call.
  static const std::array<std::uint32_t, 256> table = make_table();
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("sse4.2"))) std::uint32_t crc_hw(std::uint32_t c, const unsigned char* p, std::size_t n) {
  std::uint64_t c64 = c;
  // Eight bytes go through each instruction, and the remaining bytes go through one at a time.
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    c64 = __builtin_ia32_crc32di(c64, w);
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c64);
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}
bool have_hw() {
  static const bool h = __builtin_cpu_supports("sse4.2");
  return h;
}
#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // Inverting on entry and again on exit lets 0 start a checksum and lets a previous result
  // continue it.
  std::uint32_t c = ~crc;
#if defined(__x86_64__) && defined(__GNUC__)
  // The 8-byte steps read words in the host's (little-endian) order, which is
  // the byte order of the reflected CRC.
  if (have_hw()) return ~crc_hw(c, p, n);
#endif
  return ~crc_table(c, p, n);
}

std::uint32_t input_digest(const std::string& spec) {
  const std::string name = trim(spec);
  // This digest of the trimmed text is the result whenever the name is not a readable regular
  // file.
  const std::uint32_t text = crc32c(0, name.data(), name.size());
  struct stat st {};
  if (name.empty() || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return text;
  // A file: its bytes alone (copies under other names agree); the marker
  // byte keeps a file apart from a text that happens to hold its bytes.
  const unsigned char marker = 0xF1;
  std::uint32_t c = crc32c(0, &marker, 1);
  std::vector<char> buf(1 << 16);
  std::size_t got;
  while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) c = crc32c(c, buf.data(), got);
  std::fclose(f);
  return c;
}

void check_same_inputs(const std::vector<std::pair<std::string, std::uint32_t>>& inputs) {
  // With one process there is nothing to compare.
  if (dist::size() == 1) return;
  std::vector<long long> v;
  v.reserve(inputs.size());
  for (const auto& in : inputs) v.push_back(static_cast<long long>(in.second));
  // An entry of zero or more is the number of the process whose digest for that input differs; the
  // first such input stops every process.
  const std::vector<int> differs = dist::ranks_differing_from_root(v);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (differs[i] >= 0)
      fatal_exit("\nERROR: the processes did not read the same inputs: the " + inputs[i].first + " of process " +
                 std::to_string(differs[i]) + " differs from that of process 0.\n"
                 "Every process must read the same files (start them in one folder, or give each a copy).\n");
}

}  // namespace vx
