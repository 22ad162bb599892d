// The Snake activation y = v + inverse_alpha * sin(alpha v)^2, with the arithmetic of the CPU's
// kernels (audiovae/snake_math.hpp): sin(t)^2 as a polynomial after reduction by pi in three
// parts, every product and sum rounded on its own (precise: no fused multiply-adds, no
// reordering), so that the device gives the CPU's bits for |alpha v| up to 6000. Beyond it the
// library sine is used.

const float SNAKE_REDUCED_RANGE = 6000.0;
const float SNAKE_INVERSE_PI = 0.318309886183790671538;
const float SNAKE_PI_HIGH = 3.1416015625;
const float SNAKE_PI_MIDDLE = -8.907169103622437e-06;
const float SNAKE_PI_LOW = -1.7411031505432106e-09;

float snake_sine_squared(float t) {
    if (abs(t) > SNAKE_REDUCED_RANGE) {
        precise float s = sin(t);
        precise float squared = s * s;
        return squared;
    }
    // k = round(t / pi), exact in each k * part below.
    precise float k = roundEven(t * SNAKE_INVERSE_PI);
    precise float r = t - k * SNAKE_PI_HIGH;
    r = r - k * SNAKE_PI_MIDDLE;
    r = r - k * SNAKE_PI_LOW;
    precise float r2 = r * r;
    precise float p = 2.6083159809786593541503e-06;
    p = p * r2 - 0.0001981069071916863322258;
    p = p * r2 + 0.00833307858556509017944336;
    p = p * r2 - 0.166666597127914428710938;
    precise float s = r + r * r2 * p;
    precise float squared = s * s;
    return squared;
}

float snake(float v, float alpha, float inverse_alpha) {
    precise float y = v + inverse_alpha * snake_sine_squared(alpha * v);
    return y;
}
