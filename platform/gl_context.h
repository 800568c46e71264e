// The OpenGL context every window and offscreen context of the demo asks
// SDL for, shared inside platform/.
#pragma once

// Sets SDL's GL attributes for the next context: an RGB8 compatibility
// context with the given alpha, depth and stencil bits.
void RequestCompatibilityContext(int alphaBits, int depthBits, int stencilBits, bool doubleBuffer);
