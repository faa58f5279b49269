#pragma once
// What another process shows on this test's X server: the program under
// test is no window of ours, so the test asks the server itself.

// The mapped override-redirect windows on the display of DISPLAY (pop-up
// menus, tooltips); -1 when the display cannot be opened.
int shownPopupWindows();

// The mapped top-level windows that are no pop-ups (frames, dialogs,
// message boxes); -1 when the display cannot be opened.
int shownTopLevelWindows();
