#pragma once

namespace korvane::gui {

// The shared dark palette: "#" and six hexadecimal digits, red, green, blue.
inline constexpr const char* BG_DARK = "#0f172a";
inline constexpr const char* CARD_BG = "#1e293b";
inline constexpr const char* CARD_BORDER = "#334155";
inline constexpr const char* ACCENT = "#3b82f6";
inline constexpr const char* ACCENT_HOVER = "#2563eb";
inline constexpr const char* SUCCESS = "#22c55e";
inline constexpr const char* SUCCESS_HOVER = "#16a34a";
inline constexpr const char* DANGER = "#ef4444";
inline constexpr const char* DANGER_HOVER = "#dc2626";
inline constexpr const char* WARNING = "#f59e0b";
inline constexpr const char* WARNING_HOVER = "#d97706";
inline constexpr const char* TEXT_PRIMARY = "#f1f5f9";
inline constexpr const char* TEXT_SECONDARY = "#94a3b8";
inline constexpr const char* TRACK_BG = "#334155";
inline constexpr const char* TRACK_FILL = "#3b82f6";
inline constexpr const char* THUMB_GLOW = "#253a52";

} // namespace korvane::gui
