#pragma once

// The application title: taskbar text, desktop entry and the title of the tool's own
// message boxes. The window caption keeps its capital B.
inline constexpr char kApplicationTitle[] = "Sorventa Modbus Over Serial";

// The window's program, which the program started by the user becomes when no run without
// a window is asked for: "modbus-over-serial-window", beside that program (a build tree) or
// in MOS_WINDOW_DIR (an installed system).
inline constexpr char kWindowProgram[] = "modbus-over-serial-window";
