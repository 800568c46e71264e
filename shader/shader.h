// TShader: one GL program object built from a vertex and a fragment shader.
// Compile and link failures are raised with the driver's info log as their
// message; every GL call goes through the entry points GLEW resolved.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

class TShader {
 public:
  TShader();
  ~TShader();
  TShader(const TShader&) = delete;
  TShader& operator=(const TShader&) = delete;

  // Reads both files whole and builds; null when either cannot be read.
  TShader* Load(const Text& vertexFileName, const Text& fragmentFileName);
  TShader* Create(const Text& vertexSource, const Text& fragmentSource);
  void Enable();
  void Disable();
  int32_t GetUniformLocation(const Text& name);

  static void _LoadShader(const Text& source, int32_t shader);
  static int32_t _CheckForErrors(int32_t handle, Text& errorText, int shaderFlag);
  // 1 when the current context offers vertex and fragment shaders.
  static int CheckCompability();
  // The verdict of CheckCompability for the two strings GL would give.
  static int CompabilityVerdict(const Text& extensions, const Text& version);

  int32_t ProgramObject;
};

// Text on its way to GL: the low 8 bits of each character.
std::string TextToEightBit(const Text& text);
// A C string from GL, one character per byte; null gives the empty text.
Text TextFromGL(const char* string);
