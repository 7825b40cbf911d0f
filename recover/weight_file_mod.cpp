/*
 * Reads the four-block weighting file into ObjectiveWeights and builds the model objective with or
 * without those weights. read_weight_file sizes each block from the mesh and reads the blocks in
 * file order with one FreeFormatReader. It checks every value for being finite and 0 or greater,
 * and checks that nothing follows the last block; any failure ends the run through fatal_exit with
 * the file name and a position. weight_value_line rereads the file only to find the line of a
 * negative value for its message.
 */
#include "weight_file_mod.h"

#include <cstdio>
#include <fstream>

#include "alloc_guard.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

namespace {

// Line of the file on which value `index` of block `block` stands, found by
// reading the file again up to that block (only on the way to a message).
long weight_value_line(const std::string& name, const std::vector<double>* const* blocks, int block,
                       std::size_t index) {
  // Opening the same trimmed name again starts a fresh reader, so line counting restarts at the
  // top of the file.
  std::ifstream in(rtrim(name));
  FreeFormatReader reader(in);
  std::vector<double> scratch;
  for (int b = 0; b <= block; ++b) {
    if (blocks[b]->empty()) continue;
    // The watch is set only for the target block, so index counts from the start of that block and
    // not of the file.
    if (b == block) reader.watch_value(index);
    // Earlier blocks are read only to move past them; any read that fails gives 0 as the line
    // shown in the message.
    if (reader.read_reals(scratch, blocks[b]->size()) != ReadStatus::ok) return 0;
  }
  return reader.watched_line();
}

}  // namespace

void read_weight_file(const std::string& name, const Mesh& mesh, ObjectiveWeights& w) {
  std::ifstream in(rtrim(name));
  if (!in) report_missing_file("weight", name);
  const std::size_t nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  // Each block holds one value per cell or per neighbouring pair along one axis. For example, a 4
  // x 3 x 2 mesh needs 24 cell weights, 18 easting (2*3*3), 16 northing (2*4*2) and 12 vertical
  // (1*4*3), 70 values in all.
  assign_or_stop(w.ws, nz * nx * ny, 0.0, "calc_W_components");
  assign_or_stop(w.wE, nz * (nx - 1) * ny, 0.0, "calc_W_components");
  assign_or_stop(w.wN, nz * nx * (ny - 1), 0.0, "calc_W_components");
  assign_or_stop(w.wZ, (nz - 1) * nx * ny, 0.0, "calc_W_components");
  FreeFormatReader reader(in);
  // File order: cells, easting pairs, northing pairs, vertical pairs.
  std::vector<double>* blocks[] = {&w.ws, &w.wE, &w.wN, &w.wZ};
  static const char* const block_names[] = {"cell weights", "easting pair weights", "northing pair weights",
                                            "vertical pair weights"};
  const std::size_t total = w.ws.size() + w.wE.size() + w.wN.size() + w.wZ.size();
  const std::string expected = std::to_string(total) + " values expected for the mesh of " + std::to_string(nx) +
                               " x " + std::to_string(ny) + " x " + std::to_string(nz) + " cells (" +
                               std::to_string(w.ws.size()) + " cells, " + std::to_string(w.wE.size()) + " easting, " +
                               std::to_string(w.wN.size()) + " northing and " + std::to_string(w.wZ.size()) +
                               " vertical pairs)";
  std::size_t before = 0;  // values of the blocks already read
  for (int b = 0; b < 4; ++b) {
    std::vector<double>& v = *blocks[b];
    if (v.empty()) continue;  // no pairs along a one-cell axis: nothing to read
    const ReadStatus st = reader.read_reals(v.data(), v.size());
    // On end of file, the count in the message adds the values of earlier blocks to those already
    // read in this block.
    if (st == ReadStatus::end)
      fatal_exit("\nERROR: end reached reading the weighting file: " + rtrim(name) + "\nthe file ends after " +
                 std::to_string(before + reader.values_of_read()) + " values; " + expected + "\n");
    if (st == ReadStatus::error)
      fatal_exit("\nERROR reading the weighting file: " + rtrim(name) + "\nline " +
                 std::to_string(reader.lines_read()) + ": value " + std::to_string(reader.values_of_read() + 1) +
                 " of the " + block_names[b] + " is not a finite number\n");
    // The weights enter under a square root: a negative one has no meaning.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i] < 0.0)
        fatal_exit("\nERROR: negative value in weighting file " + rtrim(name) + "\nline " +
                   std::to_string(weight_value_line(name, blocks, b, i)) + ": value " + std::to_string(i + 1) +
                   " of the " + block_names[b] + " is " + fmt_short(v[i]) +
                   "; weights must be 0 or greater\n");
    // before grows only after a block has passed its checks, so it counts the values of all
    // complete blocks.
    before += v.size();
  }
  double extra = 0.0;
  // One more value that reads without error means the file holds more than total values; end of
  // file or a bad value here ends the read without a message.
  if (reader.read_reals(&extra, 1) == ReadStatus::ok)
    fatal_exit("\nERROR: too many values in weighting file " + rtrim(name) + "\n" + expected +
               "; a further value stands on line " + std::to_string(reader.lines_read()) + "\n");
}

// Only trailing text is trimmed, so "null" or "NULL" match but "Null" does not.
bool no_weight_file(const std::string& text) {
  const std::string s = rtrim(text);
  return s == "null" || s == "NULL";
}

ModelObjective objective_from_file(const std::string& weight_text, const Mesh& mesh, const ActiveCells& act,
                                   const Alphas& alphas) {
  // With no weighting file, the constructor without weights is used; otherwise w is filled and
  // passed by address while it is still alive.
  if (no_weight_file(weight_text)) return ModelObjective(mesh, act, alphas);
  ObjectiveWeights w;
  read_weight_file(weight_text, mesh, w);
  return ModelObjective(mesh, act, alphas, &w);
}

}  // namespace vx
