// Delphi-compatible text formatting.
//
// `Format` understands the platform's directives:
//   "%" [index ":"] ["-"] [width] ["." precision] type
// with the types d u x e f g n p s (case ignored, so "%S" is "%s") and "%%".
// Index, width and precision may be "*", taken from the next argument. A
// directive whose argument is missing or of the wrong kind raises
// `EConvertError`, as the platform does.
//
// The float texts are fixed, not taken from the Linux locale: decimal
// separator ".", thousand separator ",", 15 significant digits by default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VarRec.h"

namespace qx {

std::string Format(std::string_view format, ArrayOfConst args);

// The platform's float text: general form with 15 significant digits,
// trailing zeros dropped, scientific form as "1E20" or "1.5E-7".
std::string FloatToStr(double value);

// General form with `precision` significant digits (Format's "%g").
std::string FloatToStrGeneral(double value, int precision);

// The platform's text-to-float conversion: blanks, an optional sign, digits
// with an optional "." fraction and an optional exponent ("E" or "e", signed),
// blanks; also "INF", "-INF" and "NAN" as FloatToStr writes them. StrToFloat
// raises EConvertError "'%s' is not a valid floating point value" where
// TryStrToFloat answers nullopt.
std::optional<double> TryStrToFloat(std::string_view text);
double StrToFloat(std::string_view text);

// A currency value in general form: up to four decimals, trailing zeros
// dropped ("12.5", "-0.0001", "3").
std::string CurrToStr(Currency value);

}  // namespace qx
