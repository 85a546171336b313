/*
 * Holds the colour tables of the themes and derives further colours from them. Lookups use the
 * theme's enum value as a row number, while list_colours() blends the palette's background and
 * text through mix(). is_dark() goes from palette to linear light to Oklab lightness. All of it is
 * free of mutable state.
 */
#include "view/theme.hpp"

#include <cmath>
#include <cstdio>

namespace mivora::view {
namespace {

// Each cast keeps the lowest 8 bits: 0x5865F2 shifted by 8 is 0x5865, of which 0x65 remains as
// green.
constexpr Rgb rgb(std::uint32_t hex) {
    return {std::uint8_t(hex >> 16), std::uint8_t(hex >> 8), std::uint8_t(hex)};
}

// Indexed by AppTheme: Light, KanagawaDragon, CatppuccinMocha, Ferra.
constexpr Palette palettes[] = {
    {rgb(0xFFFFFF), rgb(0x000000), rgb(0x5865F2), rgb(0x12664F), rgb(0xB77E33), rgb(0xC3423F)},
    {rgb(0x181616), rgb(0xC5C9C5), rgb(0x223249), rgb(0x8A9A7B), rgb(0xFF9E3B), rgb(0xC4746E)},
    {rgb(0x1E1E2E), rgb(0xCDD6F4), rgb(0x89B4FA), rgb(0xA6E3A1), rgb(0xF9E2AF), rgb(0xF38BA8)},
    {rgb(0x2B292D), rgb(0xFECDB2), rgb(0xD1D1E0), rgb(0xB1B695), rgb(0xF5D76E), rgb(0xE06B75)},
};

// The toolkit's primary, success and secondary shades of each theme: base, readable text on
// it, and the hovered (strong) shade.
constexpr LookColours primary_looks[] = {
    {rgb(0x5865F2), rgb(0xFAFAFE), rgb(0x6B75FF)},
    {rgb(0x223249), rgb(0xC5C9C5), rgb(0x304C75)},
    {rgb(0x89B4FA), rgb(0x1D2A3E), rgb(0x6394E4)},
    {rgb(0xD1D1E0), rgb(0x323236), rgb(0xB0AFCC)},
};
// Rows follow the order of AppTheme, as in every table here; a new theme needs a row in each.
constexpr LookColours success_looks[] = {
    {rgb(0x12664F), rgb(0xF9FAFA), rgb(0x008A67)},
    {rgb(0x8A9A7B), rgb(0x1E2219), rgb(0x697E53)},
    {rgb(0xA6E3A1), rgb(0x263724), rgb(0x87C282)},
    {rgb(0xB1B695), rgb(0x292A21), rgb(0x929869)},
};
constexpr LookColours secondary_looks[] = {
    {rgb(0x969696), rgb(0x000000), rgb(0x7D7D7D)},
    {rgb(0x737170), rgb(0xFAFAFA), rgb(0x847F7E)},
    {rgb(0x777A9F), rgb(0x181924), rgb(0x8587BC)},
    {rgb(0x947E7B), rgb(0x201A19), rgb(0xA48E91)},
};

// Undoes the sRGB transfer curve, giving 0 to 1. Channels up to 10 take the straight part, from 11
// on the power curve.
double linear(std::uint8_t channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

} // namespace

std::string Rgb::hex() const {
    // Exactly enough for the hash sign, six digits and the terminating null.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", r, g, b);
    return text;
}

Palette palette(AppTheme theme) {
    return palettes[static_cast<int>(theme)];
}

LookColours look_colours(AppTheme theme, Look look) {
    const int i = static_cast<int>(theme);
    // Without a default label, compilers can warn when a new look is not handled.
    switch (look) {
    case Look::Done:
        return success_looks[i];
    case Look::Failed:
        return secondary_looks[i];
    case Look::Open:
    case Look::Standard:
        break;
    }
    return primary_looks[i];
}

// In the light theme the field's channels become 255 - 255 * 0.08 = 234.6, rounded to 235.
ListColours list_colours(AppTheme theme) {
    const Palette p = palette(theme);
    return {.field = mix(p.background, p.text, 0.08),
            .text = p.text,
            .border = mix(p.background, p.text, 0.3),
            .accent = p.primary,
            .accent_text = look_colours(theme, Look::Open).label};
}

// The weights of each step add up to about 1, so black gives 0 and white about 1.
double oklab_lightness(Rgb colour) {
    const double r = linear(colour.r), g = linear(colour.g), b = linear(colour.b);
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    return 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
}

bool is_dark(AppTheme theme) {
    return oklab_lightness(palette(theme).background) < 0.6;
}

Rgb mix(Rgb a, Rgb b, double amount) {
    const auto channel = [amount](std::uint8_t x, std::uint8_t y) {
        // y - x is computed as int, so it may be negative. An amount outside 0 to 1 can leave the
        // channel's range and wrap in the cast.
        return std::uint8_t(std::lround(x + (y - x) * amount));
    };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

} // namespace mivora::view
