/*
 * Builds the history's fonts with their metrics on the first call to get() and hands the same
 * constant object to every later caller, so a layout or paint never waits for a font.
 */
#include "history_view/history_style.h"

namespace qel {

const HistoryStyle& HistoryStyle::get()
{
    using F = FontFamily;
    // Positional: the order must follow the Face fields.
    static const HistoryStyle style{
        Face(themeFont(F::dmSans, 14)),
        Face(themeFont(F::dmSans, 14, 400, 0, true)),
        Face(themeFont(F::dmSans, 10)),
        Face(themeFont(F::jetBrainsMono, 10)),
        Face(themeFont(F::dmSans, 10, 500)),
        Face(themeFont(F::dmSans, 12)),
        Face(themeFont(F::manrope, 11, 600)),
        Face(themeFont(F::manrope, 12, 600)),
        Face(themeFont(F::dmSans, 12)),
        Face(themeFont(F::manrope, 13.5, 600)),
        Face(themeFont(F::dmSans, 11.5)),
        Face(themeFont(F::manrope, 11.5, 600)),
        Face(themeFont(F::dmSans, 11, 500)),
    };
    return style;
}

}  // namespace qel
