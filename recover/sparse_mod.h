// Rules of the sparse stage that follow from the mesh and the model rather
// than from fixed numbers: the length scales the stage uses when the control
// file leaves the alphas to the program (line 10 "null"), and how each term's
// scale is set from them.
//
// Length scales.  The smooth stage keeps the meaning of "null" (alphas
// 0.0001 1 1 1: 100 m whatever the cells), under which the balance of the
// smallness and gradient terms, and so how compact the bodies come back,
// depends on the cell size.  So when line 10 is null the sparse stage
// takes as length scale along each axis
// sparse_scale_cells core cell widths of that axis, the core width being the
// smallest width of the mesh along it (the padding cells only grow).  One
// width places bodies better than two on the design cases of
// bench/sparse_bench.py with bounds of 1.5 times the largest density (depth
// weighting: the targets met on 3 of 8 cases against 2, no case's share of
// its half-peak region inside the body lower; sensitivity weighting with
// IRLS weights from the density: 4 against 3); below one width the bodies
// collapse onto a few cells at a bound.  scales=F on the SPARSE line
// multiplies them (scales=2: the two widths of earlier versions).  Explicit
// alphas or length scales on line 10 are used as they are by both stages.
//
// The stage's terms are those of the smooth objective (the operators built
// with the smooth alphas) scaled term by term: a factor alpha_sparse /
// alpha_smooth per term turns the one into the other, and one common factor
// keeps the total model objective at the model a step starts from equal to
// the smooth one, so beta keeps its meaning through the stage.
#pragma once
#include <string>
#include <vector>

#include "inversion_settings_mod.h"
#include "layout_mod.h"
#include "mesh_mod.h"
#include "model_objective_mod.h"

namespace vx {

constexpr double sparse_scale_cells = 1.0;

struct SparseScales {
  bool derived = false;          // from the mesh (line 10 null), else the smooth alphas
  double Le = 0.0, Ln = 0.0, Lz = 0.0;  // metres, when derived
  double cells = sparse_scale_cells;    // core cell widths, when derived
};

// sparse_scale_cells times the core cell width along each axis, the core
// width being the smallest width (metres).
SparseScales sparse_length_scales(const Mesh& mesh);

// The alphas (S, E, N, Z) of the sparse stage: 1, Le^2, Ln^2, Lz^2 when the
// scales are derived, else the smooth alphas a.
Alphas sparse_alphas(const Alphas& a, const SparseScales& s);

// The factor of each term (by Term) of the smooth objective that gives the
// sparse one, before the common normalisation: alpha_sparse / alpha_smooth
// (1 where the smooth alpha is 0 or the scales are not derived).
void sparse_term_factors(const Alphas& smooth, const SparseScales& s, TermArray& f);

// The common factor that keeps the total: sum base / sum f_t base_t over the
// terms (1 when that sum is 0).  base: the smooth value of each term at the
// model the step starts from.
double sparse_total_factor(const TermArray& base, const TermArray& f);

// The log and table line that names the length scales in force, e.g.
// "sparse length scales: 25 25 25 m (1 core cell width; line 10 null)".
std::string sparse_scales_text(const SparseScales& s);

// The marks a cell weighting leaves on a compact model where the data do not
// decide the depth: a body drawn up to the top of the mesh as a column whose
// density grows downwards (too strong a pull towards the surface), or a body
// whose largest value sits in the bottom layer or in the padding (too weak a
// pull, or none).  A body is a connected part (faces shared) of the cells
// whose density has the sign of the body and at least half the largest
// density of that sign, for each sign whose largest |density| is at least
// mark_sign_share of the model's.
//
// Surface column: a column of the body whose density starts, in one of the
// two cells below the ground, at mark_top_share of the body's peak or more,
// stays below half the peak in its first two cells (they lie above the
// body), then never falls by more than mark_step_slack of the peak down to
// the body's largest value in the column, over at least mark_growth_layers
// layers, ending at least mark_growth_ratio times higher than it starts.
// The body carries the mark when at least half its columns are such columns.
// (A body whose top lies one or two cells down, placed right, has its half
// peak within the first two cells; a ramp of five layers from the ground is
// what depth weighting leaves where the data do not decide the depth.)
constexpr double mark_sign_share = 0.1;
constexpr double mark_top_share = 0.1;
constexpr double mark_step_slack = 0.05;
constexpr int mark_growth_layers = 5;
constexpr double mark_growth_ratio = 2.0;
// A padding column: wider than mark_padding_ratio times the core width
// along x or y (the core width being the smallest).
constexpr double mark_padding_ratio = 1.25;

struct WeightingMark {
  enum class Kind { surface_column, bottom_layer, padding };
  Kind kind = Kind::surface_column;
  double peak = 0.0;  // the body's largest density, with its sign (g/cm3)
  int depth_cells = 0;  // surface column: the layers of the growth in the column of the body's peak
};

// The marks of the density model `density` (cell order, one value per mesh
// cell; air cells are not read): at most one of each kind per sign, that of
// the body with the largest |density|.  Allocates a few arrays of the mesh's
// size.
std::vector<WeightingMark> weighting_marks(const Mesh& mesh, const ColumnCounts& above,
                                           const std::vector<double>& density);

// The density of every cell from an active model in the weighted form
// (cell order; air cells 0): the weighted value over the cell weight (in
// matrix column order: the cells below the ground in cell order; no division
// when cell_weight is empty).
std::vector<double> density_of_weighted(const CellLayout& L, const std::vector<double>& m,
                                        const std::vector<double>& cell_weight);

// The WARNING sentence of a mark (without the "WARNING: " head).
std::string weighting_mark_text(const WeightingMark& w);

}  // namespace vx
