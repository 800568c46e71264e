/*
 * Opens the shared test display once; the flag is set only after GLEW is initialized, and later
 * calls return at once.
 */
#include "tests/support/gl_context.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "demo/driver.h"
#include "platform/platform.h"

void OpenTestContext() {
  static bool opened = false;
  if (opened) return;
  SetApplicationTitle("Zembrane Lurvo tests");
  SelectDisplayRenderer(DefaultModeFlags);
  OpenHiddenDisplay(64, 64);
  glewInit();
  opened = true;
}
