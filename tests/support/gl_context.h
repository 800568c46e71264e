// A hidden window with a current OpenGL context for tests that need a real
// one (Xvfb and Mesa in CI). Opened once per test process.
#pragma once

// Opens the context on first use and resolves the GL entry points.
void OpenTestContext();
