// The rotary embedding of column c of a head row x (d columns, d even) at a table row:
// the pair (c, c + d/2) turns by the row's angle, as the CPU's rotation rounds it:
//   out[i]     = x[i] * cos[i] + (-x[i + d/2]) * sin[i]
//   out[i+d/2] = x[i + d/2] * cos[i + d/2] + x[i] * sin[i + d/2]
// `own` is x[c], `partner` is x[c + d/2] (c < d/2) or x[c - d/2].

float rotated(float own, float partner, float cos_c, float sin_c, bool first_half) {
    precise float turned = first_half ? own * cos_c + (-partner) * sin_c : own * cos_c + partner * sin_c;
    return turned;
}
