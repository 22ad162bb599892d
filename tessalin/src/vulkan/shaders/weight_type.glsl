// The element type weights are stored in: f16 (WEIGHT_F16) or f32. Arithmetic is f32 either way.
#ifdef WEIGHT_F16
#extension GL_EXT_shader_16bit_storage : require
#define WEIGHT_TYPE float16_t
#else
#define WEIGHT_TYPE float
#endif
