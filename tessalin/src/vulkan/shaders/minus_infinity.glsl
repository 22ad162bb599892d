// -inf as a value (GLSL has no literal for it): the score of a key a query may not see.
float minus_infinity() { return uintBitsToFloat(0xff800000u); }
