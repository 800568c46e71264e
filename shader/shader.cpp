// TShader: builds, binds and queries one GL program object through the ARB
// shader-object entry points. The GL error state is never read.
#include "shader/shader.h"

#include <GL/glew.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// Program and shader handles are stored as int32_t; each ARB call converts them back here.
GLhandleARB Handle(int32_t value) { return static_cast<GLhandleARB>(value); }

// Turns the start of a GL version string into a number to compare with 20: "2.1 Mesa" keeps "2.1",
// drops the dot and gives 21, and the empty text pads to three blanks, which atoi reads as 0.
int VersionNumber(const Text& version) {
  // The first three characters, blank-filled, without their dots.
  Text head = version.substr(0, 3);
  head.resize(3, u' ');
  std::string digits;
  for (char16_t c : head)
    if (c != u'.') digits.push_back(static_cast<char>(c & 0xFF));
  return std::atoi(digits.c_str());
}

}  // namespace

std::string TextToEightBit(const Text& text) {
  std::string bytes(text.size(), '\0');
  // Characters above 0xFF keep only their low byte, so U+0141 is sent as 0x41.
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i] & 0xFF);
  return bytes;
}

Text TextFromGL(const char* string) {
  Text text;
  if (!string) return text;
  // Bytes are widened as unsigned, so 0xE9 becomes U+00E9 rather than a negative value.
  for (const char* c = string; *c != '\0'; ++c) text.push_back(static_cast<unsigned char>(*c));
  return text;
}

TShader::TShader() : ProgramObject(0) {}

TShader::~TShader() { glDeleteObjectARB(Handle(ProgramObject)); }

// Only a failure to read a file turns into null; a compile or link failure in Create still leaves
// as std::runtime_error.
TShader* TShader::Load(const Text& vertexFileName, const Text& fragmentFileName) {
  Text vertexSource, fragmentSource;
  try {
    vertexSource = ReadTextFile(vertexFileName);
    fragmentSource = ReadTextFile(fragmentFileName);
  } catch (...) {
    return nullptr;
  }
  Create(vertexSource, fragmentSource);
  return this;
}

TShader* TShader::Create(const Text& vertexSource, const Text& fragmentSource) {
  // The program object is made on the first call only, and a later call attaches its new shaders
  // to that same object.
  if (ProgramObject == 0) ProgramObject = static_cast<int32_t>(glCreateProgramObjectARB());
  const auto vertexShader = static_cast<int32_t>(glCreateShaderObjectARB(GL_VERTEX_SHADER_ARB));
  const auto fragmentShader = static_cast<int32_t>(glCreateShaderObjectARB(GL_FRAGMENT_SHADER_ARB));
  Text errorText;

  const struct {
    const Text& Source;
    int32_t Shader;
  } stages[] = {{vertexSource, vertexShader}, {fragmentSource, fragmentShader}};
  // The stages compile in order, vertex first, and the first one that fails stops the build.
  for (const auto& stage : stages) {
    _LoadShader(stage.Source, stage.Shader);
    glCompileShaderARB(Handle(stage.Shader));
    // Both shader objects are deleted before the throw; the program object stays and is freed by
    // the destructor.
    if (_CheckForErrors(stage.Shader, errorText, 1) == -1) {
      glDeleteObjectARB(Handle(vertexShader));
      glDeleteObjectARB(Handle(fragmentShader));
      throw std::runtime_error(TextToEightBit(errorText));
    }
  }

  glAttachObjectARB(Handle(ProgramObject), Handle(vertexShader));
  glAttachObjectARB(Handle(ProgramObject), Handle(fragmentShader));
  // The program holds the shaders from here on.
  glDeleteObjectARB(Handle(vertexShader));
  glDeleteObjectARB(Handle(fragmentShader));
  glLinkProgramARB(Handle(ProgramObject));
  if (_CheckForErrors(ProgramObject, errorText, 0) == -1) throw std::runtime_error(TextToEightBit(errorText));
  return this;
}

void TShader::Enable() { glUseProgramObjectARB(Handle(ProgramObject)); }

void TShader::Disable() { glUseProgramObjectARB(0); }

int32_t TShader::GetUniformLocation(const Text& name) {
  const std::string bytes = TextToEightBit(name);
  return glGetUniformLocationARB(Handle(ProgramObject), bytes.c_str());
}

void TShader::_LoadShader(const Text& source, int32_t shader) {
  const std::string bytes = TextToEightBit(source);
  const GLcharARB* string = bytes.c_str();
  // One byte per character, so this length equals bytes.size(), and any embedded null is passed on
  // with the rest.
  const GLint length = static_cast<GLint>(source.size());
  glShaderSourceARB(Handle(shader), 1, &string, &length);
}

// A nonzero shaderFlag checks compile status, zero checks link status; it returns 0 on success,
// and on failure fills errorText from the object's info log and returns -1.
int32_t TShader::_CheckForErrors(int32_t handle, Text& errorText, int shaderFlag) {
  GLint status = 0;
  if (shaderFlag != 0)
    glGetShaderiv(static_cast<GLuint>(handle), GL_COMPILE_STATUS, &status);
  else
    glGetProgramiv(static_cast<GLuint>(handle), GL_LINK_STATUS, &status);
  if (status != 0) return 0;

  GLint length = 0;
  glGetObjectParameterivARB(Handle(handle), GL_OBJECT_INFO_LOG_LENGTH_ARB, &length);
  // A log of length 0 leaves the buffer untouched: the error text is empty.
  std::vector<GLcharARB> buffer(static_cast<size_t>(length) + 1, '\0');
  GLsizei written = 0;
  glGetInfoLogARB(Handle(handle), length, &written, buffer.data());
  errorText = TextFromGL(buffer.data());
  return -1;
}

// All three names present gives 1; if any is missing, the version decides: "2.1" gives 21 and so
// 1, "1.5" gives 15 and so 0.
int TShader::CompabilityVerdict(const Text& extensions, const Text& version) {
  for (const char16_t* name : {u"GL_ARB_shader_objects", u"GL_ARB_vertex_shader", u"GL_ARB_fragment_shader"})
    if (extensions.find(name) == Text::npos) return VersionNumber(version) >= 20 ? 1 : 0;
  return 1;
}

int TShader::CheckCompability() {
  // A null string from GL becomes empty text, so no extensions and version 0 give 0.
  const Text extensions = TextFromGL(reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)));
  const Text version = TextFromGL(reinterpret_cast<const char*>(glGetString(GL_VERSION)));
  return CompabilityVerdict(extensions, version);
}
