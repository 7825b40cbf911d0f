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
// smallest width of the mesh along it (the padding cells only grow).  At one
// cell width the stage sits at the edge where it starts to squeeze bodies
// onto a few cells at a bound; two keep a margin from it (measured on the
// design cases of bench/sparse_bench.py: from one to four widths the bodies
// change little, below one they collapse).  Explicit alphas or length
// scales on line 10 are used as they are by both stages.
//
// The stage's terms are those of the smooth objective (the operators built
// with the smooth alphas) scaled term by term: a factor alpha_sparse /
// alpha_smooth per term turns the one into the other, and one common factor
// keeps the total model objective at the model a step starts from equal to
// the smooth one, so beta keeps its meaning through the stage.
#pragma once
#include <string>

#include "inversion_settings_mod.h"
#include "mesh_mod.h"
#include "model_objective_mod.h"

namespace vx {

constexpr double sparse_scale_cells = 2.0;

struct SparseScales {
  bool derived = false;          // from the mesh (line 10 null), else the smooth alphas
  double Le = 0.0, Ln = 0.0, Lz = 0.0;  // metres, when derived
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
// "sparse length scales: 50 50 50 m (2 core cell widths; line 10 null)".
std::string sparse_scales_text(const SparseScales& s);

}  // namespace vx
