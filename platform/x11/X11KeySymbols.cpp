/*
 * Translates the program's own key numbers and modifier flags into X key symbols, using three
 * constant tables that are scanned from the front. Key codes and media keys give one symbol or
 * nothing, while modifier flags give a list whose order is the table's order. The functions keep
 * no state and never ask the X server, so they can run on any thread. Which physical key types a
 * symbol is left to the caller.
 */
#include "platform/x11/X11KeySymbols.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace kestrilo::platform::X11KeySymbols {

namespace {

// Virtual key code to key symbol. The codes that two names share (F13 and
// PrintScreen, F14 and ScrollLock, F15 and Pause) sit where a PC keyboard has
// Print, Scroll Lock and Pause, so they post those.
constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, 82> kKeys = {{
    {0, XK_a},          {11, XK_b},           {8, XK_c},           {2, XK_d},          {14, XK_e},
    {3, XK_f},          {5, XK_g},            {4, XK_h},           {34, XK_i},         {38, XK_j},
    {40, XK_k},         {37, XK_l},           {46, XK_m},          {45, XK_n},         {31, XK_o},
    {35, XK_p},         {12, XK_q},           {15, XK_r},          {1, XK_s},          {17, XK_t},
    {32, XK_u},         {9, XK_v},            {13, XK_w},          {7, XK_x},          {16, XK_y},
    {6, XK_z},          {29, XK_0},           {18, XK_1},          {19, XK_2},         {20, XK_3},
    {21, XK_4},         {23, XK_5},           {22, XK_6},          {26, XK_7},         {28, XK_8},
    {25, XK_9},         {122, XK_F1},         {120, XK_F2},        {99, XK_F3},        {118, XK_F4},
    {96, XK_F5},        {97, XK_F6},          {98, XK_F7},         {100, XK_F8},       {101, XK_F9},
    {109, XK_F10},      {103, XK_F11},        {111, XK_F12},       {105, XK_Print},    {107, XK_Scroll_Lock},
    {113, XK_Pause},    {106, XK_F16},        {64, XK_F17},        {79, XK_F18},       {80, XK_F19},
    {90, XK_F20},       {48, XK_Tab},         {36, XK_Return},     {53, XK_Escape},    {49, XK_space},
    {51, XK_BackSpace}, {117, XK_Delete},     {114, XK_Insert},    {115, XK_Home},     {119, XK_End},
    {116, XK_Prior},    {121, XK_Next},       {123, XK_Left},      {126, XK_Up},       {124, XK_Right},
    {125, XK_Down},     {27, XK_minus},       {24, XK_equal},      {43, XK_comma},     {47, XK_period},
    {44, XK_slash},     {41, XK_semicolon},   {39, XK_apostrophe}, {33, XK_bracketleft}, {30, XK_bracketright},
    {42, XK_backslash}, {50, XK_grave},
}};

// Media numbers overlap the virtual key codes (0 is volume up here but XK_a in kKeys), so they
// need a table and a lookup of their own.
constexpr std::array<std::pair<std::int64_t, std::uint32_t>, 6> kMedia = {{
    {0, XF86XK_AudioRaiseVolume},
    {1, XF86XK_AudioLowerVolume},
    {7, XF86XK_AudioMute},
    {16, XF86XK_AudioPlay},
    {17, XF86XK_AudioNext},
    {18, XF86XK_AudioPrev},
}};

// The modifier flags of posted key events and their keys, in pressing order.
constexpr std::array<std::pair<std::uint64_t, std::uint32_t>, 4> kModifiers = {{
    {0x40000, XK_Control_L},
    {0x80000, XK_Alt_L},
    {0x20000, XK_Shift_L},
    {0x100000, XK_Super_L},
}};

}  // namespace

// The first entry with the code wins, so a code must stand in kKeys only once. Code 36 gives
// XK_Return; code 10 has no entry and gives nothing.
std::optional<std::uint32_t> forKeyCode(std::uint16_t virtualKey) {
    for (const auto& [code, symbol] : kKeys) {
        if (code == virtualKey) return symbol;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> forMediaKey(std::int64_t mediaKey) {
    for (const auto& [key, symbol] : kMedia) {
        if (key == mediaKey) return symbol;
    }
    // An empty optional marks an unknown number, since 0 is itself a valid media key.
    return std::nullopt;
}

std::vector<std::uint32_t> forModifiers(std::uint64_t flags) {
    std::vector<std::uint32_t> keys;
    for (const auto& [flag, symbol] : kModifiers) {
        // The table is walked, not the bits, so the pressing order doesn't depend on the flags'
        // values: 0x120000 gives Shift_L, then Super_L, and 0x60000 gives Control_L, then Shift_L.
        if (flags & flag) keys.push_back(symbol);
    }
    return keys;
}

}  // namespace kestrilo::platform::X11KeySymbols
