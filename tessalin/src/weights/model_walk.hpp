#pragma once

// The walk that applies one checkpoint file's tensors to the VoxCPM2 model tree by tensor
// name: it enters every field of every struct in declaration order, hands each parameter to
// the ParameterApplier, and returns the file's LoadReport.

#include <vector>

#include "error/voxcpm_error.hpp"
#include "weights/lazy_tensor.hpp"
#include "weights/load_report.hpp"
#include "weights/parameter_applier.hpp"

namespace tessalin {

class VoxCpm2Model;
class MiniCpmModel;
class TimestepEmbedding;
class CausalResidualUnit;

// Applies the tensors of one file to the whole tree (changed in place) and returns what
// happened. Every problem with a tensor or a parameter is an entry of the report; the walk fails
// only when the file itself can no longer be read (an I/O error while its bytes are copied, e.g.
// a file that shrank during the load): it then applies nothing more and returns that error, and
// the tree holds a partial set of weights that the caller must not use. With a sink (a tree on
// the meta device) the tensors go to the sink instead, and its error fails the walk too.
Result<LoadReport> map_voxcpm2_model(VoxCpm2Model& model, std::vector<LazyTensor> tensors,
                                     ParameterSink* sink = nullptr);

// Walks of the sub-trees that appear several times; the applier is the caller's.
void map_minicpm_model(MiniCpmModel& stack, ParameterApplier& applier);
void map_timestep_embedding(TimestepEmbedding& embedding, ParameterApplier& applier);
void map_causal_residual_unit(CausalResidualUnit& unit, ParameterApplier& applier);

}  // namespace tessalin
