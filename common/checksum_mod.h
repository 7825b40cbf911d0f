// Checksums of stored bytes and the check that every process read the same
// inputs.
//
// crc32c is the CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected, start
// and final value 0xFFFFFFFF: crc32c("123456789") = 0xE3069283).  A CRC
// catches every single-bit flip and every burst of up to 32 flipped bits in
// the bytes it covers; on x86-64 processors with SSE4.2 it runs on the
// processor's crc32 instruction (several GB/s), elsewhere on a table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vx {

// The CRC-32C of n bytes; pass the previous value as `crc` to continue a
// running checksum over pieces (start from 0).
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n);

// Digest of an input named on a command line or in an input file: the
// CRC-32C of the bytes of the file of that name (blanks trimmed) when it is
// a regular file that can be read, else of the text itself ("VALUE 1.0",
// "null", a name that is not found).
std::uint32_t input_digest(const std::string& spec);

// Under mpirun: stops on every process with an ERROR naming the first input
// whose digest differs from the first process's (processes started in other
// folders, or given other files).  Every process must call it with the same
// number of inputs, in the same order.  Does nothing on one process.
// Each pair is (what the input is, e.g. "observations file obs.grv"; digest).
void check_same_inputs(const std::vector<std::pair<std::string, std::uint32_t>>& inputs);

}  // namespace vx
