/*
 * Exercises TShader against a real hidden GL context. It covers building and using a linked
 * program, raising the exact info log GL gives on a compile or link failure, loading sources from
 * files, and the capability verdict drawn from extension and version strings. TGLSpy swaps GLEW's
 * ARB shader-object entry points for wrappers that record each source string and count created
 * objects, then call the driver. This lets tests check what reached GL and whether anything was
 * created. Each ShaderTest fixture opens the shared context and reinstalls the spy, which clears
 * its records.
 */
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "shader/shader.h"
#include "tests/support/gl_context.h"
#include "tests/support/process.h"

namespace {

const Text VertexSource = u"void main() { gl_TexCoord[0] = gl_MultiTexCoord0; gl_Position = ftransform(); }";
const Text FragmentSource = u"uniform vec4 Tint;\nvoid main() { gl_FragColor = Tint + gl_TexCoord[0]; }";
const Text BrokenSource = u"void main() { this is not GLSL; }";

// Records what reaches GL through the shader-object entry points, then
// calls the real driver.
struct TGLSpy {
  // Static, so the plain function pointers installed into GLEW can reach them; Install clears both
  // before each case.
  static inline std::vector<std::string> Sources;
  static inline int CreatedObjects = 0;
  static inline PFNGLSHADERSOURCEARBPROC RealShaderSource = nullptr;
  static inline PFNGLCREATESHADEROBJECTARBPROC RealCreateShader = nullptr;
  static inline PFNGLCREATEPROGRAMOBJECTARBPROC RealCreateProgram = nullptr;

  static void GLAPIENTRY ShaderSource(GLhandleARB shader, GLsizei count, const GLcharARB** strings,
                                      const GLint* lengths) {
    // Without a lengths array, GL reads each string up to its terminating null, so the recorded
    // copy is measured the same way.
    for (GLsizei i = 0; i < count; ++i)
      Sources.emplace_back(strings[i], lengths ? static_cast<size_t>(lengths[i]) : std::string(strings[i]).size());
    RealShaderSource(shader, count, strings, lengths);
  }
  static GLhandleARB GLAPIENTRY CreateShader(GLenum type) {
    ++CreatedObjects;
    return RealCreateShader(type);
  }
  static GLhandleARB GLAPIENTRY CreateProgram() {
    ++CreatedObjects;
    return RealCreateProgram();
  }
  static void Install() {
    // The real pointers are saved only once; a second save would store the wrappers themselves as
    // the real functions and make them call themselves.
    if (!RealShaderSource) {
      RealShaderSource = glShaderSourceARB;
      RealCreateShader = glCreateShaderObjectARB;
      RealCreateProgram = glCreateProgramObjectARB;
      glShaderSourceARB = ShaderSource;
      glCreateShaderObjectARB = CreateShader;
      glCreateProgramObjectARB = CreateProgram;
    }
    Sources.clear();
    CreatedObjects = 0;
  }
};

// The log GL gives for this source compiled on its own.
std::string InfoLogOf(GLenum stage, const Text& source) {
  // Uses the core entry points, not the ARB ones the spy wraps, so this reference compile is
  // neither recorded nor counted.
  const GLuint shader = glCreateShader(stage);
  const std::string bytes = TextToEightBit(source);
  const char* string = bytes.c_str();
  glShaderSource(shader, 1, &string, nullptr);
  glCompileShader(shader);
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<size_t>(length), '\0');
  glGetShaderInfoLog(shader, length, nullptr, log.data());
  glDeleteShader(shader);
  // The buffer is length bytes including the terminating null; going through c_str cuts at that
  // null so it compares equal to the thrown message.
  return log.c_str();
}

GLint CurrentProgram() {
  // Starts at -1 so an unwritten result is not mistaken for 0, meaning no program current.
  GLint program = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  return program;
}

// Returns the what() text of the failure that Create throws; if Create returns instead, a test
// failure is recorded and the result is empty.
std::string MessageOf(TShader& shader, const Text& vertex, const Text& fragment) {
  try {
    shader.Create(vertex, fragment);
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
  ADD_FAILURE() << "the build should have failed";
  return "";
}

class ShaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenTestContext();
    TGLSpy::Install();
  }
};

// Pure string checks that need no GL context: the case table fixes which version strings and
// extension lists count as capable.
TEST(ShaderCapabilityTest, VerdictFromExtensionAndVersionTexts) {
  const Text all = u"GL_ARB_multitexture GL_ARB_shader_objects GL_ARB_vertex_shader GL_ARB_fragment_shader";
  const Text twoOfThree = u"GL_ARB_shader_objects GL_ARB_fragment_shader";
  const struct {
    Text Extensions, Version;
    int Expected;
  } cases[] = {
      {u"", u"2.0 Mesa", 1},
      {u"", u"2.1", 1},
      {u"", u"4.6 (Compatibility Profile) Mesa 22.3.6", 1},
      {u"", u"9.9", 1},
      {u"", u"10.0", 0},  // the first three characters read as 10
      {u"", u"1.5", 0},
      {all, u"1.5", 1},
      {twoOfThree, u"1.5", 0},
      {u"GL_ARB_shader_objects GL_ARB_vertex_shader_extended GL_ARB_fragment_shader", u"1.5", 1},
      {u"", u"", 0},
      {u"", u"2", 0},
      {u"", u" 3.", 0},  // " 3" after the dot is removed: white space, then 3
  };
  for (const auto& c : cases)
    EXPECT_EQ(TShader::CompabilityVerdict(c.Extensions, c.Version), c.Expected)
        << std::string(c.Version.begin(), c.Version.end());
}

TEST_F(ShaderTest, BuildsALinkedProgramAndLooksUpUniforms) {
  TShader shader;
  // Create hands back the object itself on success.
  EXPECT_EQ(shader.Create(VertexSource, FragmentSource), &shader);
  EXPECT_NE(shader.ProgramObject, 0);
  shader.Enable();
  EXPECT_EQ(CurrentProgram(), shader.ProgramObject);
  EXPECT_GE(shader.GetUniformLocation(u"Tint"), 0);
  EXPECT_EQ(shader.GetUniformLocation(u"NoSuchUniform"), -1);
  shader.Disable();
  EXPECT_EQ(CurrentProgram(), 0);

  // Leaving a program current first means the next check would catch a Disable on an empty object
  // that did nothing.
  shader.Enable();
  TShader empty;
  empty.Disable();
  EXPECT_EQ(CurrentProgram(), 0) << "Disable on an empty object leaves no program current";
  // On the real test context the capability check must pass.
  EXPECT_EQ(TShader::CheckCompability(), 1);
}

TEST_F(ShaderTest, VertexFailureRaisesItsLogAndNeverHandsOverTheFragmentSource) {
  const std::string expected = InfoLogOf(GL_VERTEX_SHADER, BrokenSource);
  ASSERT_FALSE(expected.empty());
  TShader shader;
  // From here only what the failing build passes is recorded, so a single entry shows the fragment
  // source never went to GL.
  TGLSpy::Sources.clear();
  EXPECT_EQ(MessageOf(shader, BrokenSource, FragmentSource), expected);
  ASSERT_EQ(TGLSpy::Sources.size(), 1u);
  EXPECT_EQ(TGLSpy::Sources[0], TextToEightBit(BrokenSource));
  EXPECT_NE(shader.ProgramObject, 0) << "the program object stays";
}

TEST_F(ShaderTest, FragmentAndLinkFailuresRaiseTheirLogs) {
  TShader fragmentFails;
  EXPECT_EQ(MessageOf(fragmentFails, VertexSource, BrokenSource), InfoLogOf(GL_FRAGMENT_SHADER, BrokenSource));

  // The declared function has no body in either stage, so both stages compile and only linking
  // fails.
  const Text unresolved = u"void Missing();\nvoid main() { Missing(); gl_FragColor = vec4(1.0); }";
  TShader linkFails;
  const std::string message = MessageOf(linkFails, VertexSource, unresolved);
  GLint length = 0;
  // The link log is read back from the program object the failed build left behind, to compare
  // with the thrown message.
  glGetProgramiv(static_cast<GLuint>(linkFails.ProgramObject), GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<size_t>(length), '\0');
  glGetProgramInfoLog(static_cast<GLuint>(linkFails.ProgramObject), length, nullptr, log.data());
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message, log.c_str());
}

TEST_F(ShaderTest, LoadsFilesWithAMarkAndGivesNullForAMissingOne) {
  TTempFolder folder;
  // Only the vertex file gets a UTF-8 mark; the fragment file has none.
  const std::string vertexWithMark = "\xEF\xBB\xBF" + TextToEightBit(VertexSource);
  WriteFileBytes(folder / "vertex.txt", vertexWithMark);
  WriteFileBytes(folder / "fragment.txt", TextToEightBit(FragmentSource));
  auto name = [&folder](const char* file) {
    const std::string path = folder / file;
    return Text(path.begin(), path.end());
  };

  TShader shader;
  EXPECT_EQ(shader.Load(name("vertex.txt"), name("fragment.txt")), &shader);
  ASSERT_EQ(TGLSpy::Sources.size(), 2u);
  EXPECT_EQ(TGLSpy::Sources[0], TextToEightBit(VertexSource)) << "the mark never reaches GL";
  EXPECT_EQ(TGLSpy::Sources[1], TextToEightBit(FragmentSource)) << "a file without a mark goes byte for byte";

  for (const auto& [vertex, fragment] :
       {std::pair{"missing.txt", "fragment.txt"}, std::pair{"vertex.txt", "missing.txt"}}) {
    // Reinstalled for each pair so CreatedObjects counts only what this Load does.
    TGLSpy::Install();
    TShader unread;
    EXPECT_EQ(unread.Load(name(vertex), name(fragment)), nullptr) << vertex << " " << fragment;
    EXPECT_EQ(unread.ProgramObject, 0);
    EXPECT_EQ(TGLSpy::CreatedObjects, 0) << "no GL object for an unreadable file";
  }
}

TEST_F(ShaderTest, SourcesReachGLAsTheLowEightBitsOfEachCharacter) {
  // U+0120 and U+0020 are the same byte on their way to GL.
  const Text wide = u"void main()\u0120{ gl_Position = ftransform(); }";
  TShader shader;
  shader.Create(wide, FragmentSource);
  ASSERT_FALSE(TGLSpy::Sources.empty());
  EXPECT_EQ(TGLSpy::Sources[0], "void main() { gl_Position = ftransform(); }");
}

}  // namespace
