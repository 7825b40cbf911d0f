// The products of the compressed-row operators.
#include <gtest/gtest.h>

#include "sparse_op_mod.h"

using namespace vx;

TEST(SparseOp, Products) {
  // W = [[1 0 2], [0 0 0], [0 3 -1]]: the middle row is empty.
  SparseOp W;
  W.nrows = 3;
  W.rowptr = {0, 2, 2, 4};
  W.cols = {0, 2, 1, 2};
  W.vals = {1.0, 2.0, 3.0, -1.0};
  const double x[3] = {1.0, 2.0, 3.0};
  double y[3];
  sparse_mult(W, x, y);
  EXPECT_EQ(y[0], 7.0);
  EXPECT_EQ(y[1], 0.0);
  EXPECT_EQ(y[2], 3.0);
  double yt[3] = {9, 9, 9};
  sparse_mult_t(W, x, yt, 3);  // W^T x = [1, 9, 2 - 3]
  EXPECT_EQ(yt[0], 1.0);
  EXPECT_EQ(yt[1], 9.0);
  EXPECT_EQ(yt[2], -1.0);
  double yw[3] = {9, 9, 9};
  sparse_wtw(W, x, yw, 3);  // W^T (W x) = W^T [7, 0, 3]
  EXPECT_EQ(yw[0], 7.0);
  EXPECT_EQ(yw[1], 9.0);
  EXPECT_EQ(yw[2], 11.0);

  SparseOp empty;
  empty.nrows = 4;
  empty.rowptr = {0, 0, 0, 0, 0};
  double z[4] = {5, 5, 5, 5};
  sparse_mult(empty, x, z);
  for (double v : z) EXPECT_EQ(v, 0.0);
}
