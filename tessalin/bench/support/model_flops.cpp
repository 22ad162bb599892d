#include "support/model_flops.hpp"

namespace tessalin::bench {

namespace {

// A convolution's FLOPs: `out` outputs of `inputs_per_output` multiply-adds each.
double conv(double outputs, double inputs_per_output) { return 2.0 * outputs * inputs_per_output; }

// A residual unit over c channels and t frames: the dilated convolution of 7 taps (depthwise or
// full) and the point-wise one.
double unit(const AudioVaeConfig& config, double c, double t) {
    return conv(c * t, 7.0 * (config.depthwise ? 1.0 : c)) + conv(c * t, c);
}

}  // namespace

double audio_vae_decode_flops(const AudioVaeConfig& config, std::int64_t frames) {
    const double d = static_cast<double>(config.latent_dim);
    double c = static_cast<double>(config.decoder_dim);
    double t = static_cast<double>(frames);
    double flops = config.depthwise ? conv(d * t, 7.0) + conv(c * t, d) : conv(c * t, 7.0 * d);
    for (const std::uint64_t rate : config.decoder_rates) {
        const double r = static_cast<double>(rate);
        const double out = c / 2.0;
        flops += conv(out * r * t, c * 2.0);  // kernel 2r: each output frame meets 2 input frames
        t *= r;
        c = out;
        if (config.use_noise_block) flops += conv(c * t, c);
        flops += 3.0 * unit(config, c, t);
    }
    return flops + conv(t, 7.0 * c);
}

double audio_vae_encode_flops(const AudioVaeConfig& config, std::int64_t samples) {
    double c = static_cast<double>(config.encoder_dim);
    double t = static_cast<double>(samples);
    double flops = conv(c * t, 7.0);
    for (const std::uint64_t rate : config.encoder_rates) {
        const double r = static_cast<double>(rate);
        flops += 3.0 * unit(config, c, t);
        t /= r;
        flops += conv(2.0 * c * t, c * 2.0 * r);
        c *= 2.0;
    }
    return flops + conv(static_cast<double>(config.latent_dim) * t, 3.0 * c);
}

}  // namespace tessalin::bench
