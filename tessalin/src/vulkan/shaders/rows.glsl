// Row addressing of activations, as the kernels' Activations describe them: row r starts at
//   offset + (r / group_rows) * group_stride + (r % group_rows) * row_stride
// (group_rows 0: one group, row r at offset + r * row_stride). Element offsets, not bytes.

uint row_start(uint offset, uint row_stride, uint group_rows, uint group_stride, uint r) {
    if (group_rows == 0u) return offset + r * row_stride;
    return offset + (r / group_rows) * group_stride + (r % group_rows) * row_stride;
}

// The row a workgroup serves when the rows are spread over the x and y counts of the dispatch
// (x holds at most 65535 of them).
uint workgroup_row() { return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x; }
