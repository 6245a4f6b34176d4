// Code pages: conversion of 8-bit text between Windows code pages and UTF-16,
// the process's ANSI code page, and the charset-to-code-page table.
//
// The ANSI code page (code page 0 in every call) is a process setting; it is
// UTF-8 (65001) unless a caller sets another. UTF-8 is converted by the
// platform's own codec; single-byte pages through 256-entry tables that are
// built once, on first use, from iconv; double-byte pages (932, 936, 949,
// 950, 1361) through iconv on each call. Characters a page cannot hold become
// "?", as do byte sequences a double-byte page does not define; a byte a
// single-byte page leaves undefined reads as the character of the same
// number, so such text survives a round trip. A page the platform does not
// know raises EOSError (EINVAL), as the system's converter reports an invalid
// parameter.
//
// Thread-safety: every function may be called from any thread; the tables are
// built under a once-flag and never change afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

inline constexpr uint32_t CP_ACP = 0;
inline constexpr uint32_t CP_UTF8 = 65001;

// The process's ANSI code page. Setting a page the platform cannot convert
// raises EOSError and leaves the setting unchanged.
uint32_t AnsiCodePage();
void SetAnsiCodePage(uint32_t codePage);

// True when `codePage` (not 0) can be converted (IsValidCodePage).
bool IsValidCodePage(uint32_t codePage);
// True for a page whose characters all take one byte.
bool IsSingleByteCodePage(uint32_t codePage);

// 8-bit text in `codePage` (0: the ANSI code page) to UTF-16 and back. UTF-8
// is read leniently (a bad byte becomes "?").
std::u16string CodePageToWide(std::string_view text, uint32_t codePage);
std::string WideToCodePage(std::u16string_view text, uint32_t codePage);

// The ANSI code page of a Windows charset (TranslateCharsetInfo asked for a
// source charset): 0 ANSI -> 1252, 2 symbol -> 42, 128 Shift-JIS -> 932,
// 204 Russian -> 1251, ...; nullopt for a charset the table does not hold
// (DEFAULT_CHARSET 1 included).
std::optional<uint32_t> CharsetToCodePage(uint32_t charset);

}  // namespace qx
