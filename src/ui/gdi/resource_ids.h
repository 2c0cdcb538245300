#pragma once

// The numbers of the launcher window's resources, shared by
// resources/launcher.rc and the window.
//
// Macros, because windres reads this file too.
#define LAUNCHER_RESOURCE_TEMPLATE 102
#define LAUNCHER_RESOURCE_ICON 128
#define LAUNCHER_RESOURCE_BAR_TRACK 131
#define LAUNCHER_RESOURCE_BAR_UPPER 132
#define LAUNCHER_RESOURCE_BAR_LOWER 133
