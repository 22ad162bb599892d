// Weights as stored: with WEIGHT_F16, halves read through 16-bit storage and widened; otherwise
// f32. WEIGHT_BUFFER(binding, Name, array) declares a read-only weight buffer.

#ifdef WEIGHT_F16
#extension GL_EXT_shader_16bit_storage : require
#define WEIGHT_TYPE float16_t
#else
#define WEIGHT_TYPE float
#endif

#define WEIGHT_BUFFER(binding_, Name, array)                                    \
    layout(std430, binding = binding_) readonly buffer Name { WEIGHT_TYPE array[]; }
