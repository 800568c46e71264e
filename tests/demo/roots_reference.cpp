// A second, deliberately plain account of the root formulas, built at -O0
// with every single-precision rounding forced through a volatile store, so
// that no optimiser can drop one. The shipped UpdateRoots must match it bit
// for bit.
#include <cmath>

namespace {

// Rounds to float through a volatile store, so each double-to-float rounding happens exactly here
// and the optimiser cannot fold it away or keep the value at higher precision.
float ToFloat(double value) {
  volatile float stored = static_cast<float>(value);
  return stored;
}

double Deg(double degrees) { return degrees * 0.017453292519943295; }

// Smoothstep. It clamps (x - lo) / (hi - lo) to [0, 1] and returns 3u² - 2u³. For example, lo 7.5,
// hi 8.5 and x 7.75 give u 0.25 and 0.15625.
double Ramp(float lo, float hi, float x) {
  double u = ((double)x - (double)lo) / ((double)hi - (double)lo);
  if (u < 0.0) u = 0.0;
  if (u > 1.0) u = 1.0;
  return u * u * (3.0 - 2.0 * u);
}

}  // namespace

void ReferenceRoots(float t, float (&rows)[20][4]) {
  // q is the bar position t / 2.5 rounded to float, and b is its whole bar. The phase f within the
  // bar is taken from t itself, not from q.
  float q = ToFloat((double)t / 2.5);
  int b = (int)std::floor((double)q);
  double f = std::fmod((double)t, 2.5) / 2.5;

  for (int i = 0; i < 4; i++) {
    float r;
    // Rows 1 and 3 are the pulse pair, at radius 0.15 - 0.15 cos(360f + 5°), so the radius stays
    // between 0 and 0.3.
    if (i == 1 || i == 3) {
      r = ToFloat((double)0.15f - (double)0.15f * std::cos(Deg(360.0 * f + 5.0)));
    } else {
      // The inner wobble is on only for bars 8 through 40.
      double e = (b >= 8 && b <= 40) ? 1.0 : 0.0;
      double gather = (double)1.85f * Ramp(7.5f, 8.5f, q);
      double wobble = (double)0.05f * std::sin(Deg(360.0 * f + 50.0)) * e;
      // Radius 2 minus the gathering, which reaches 1.85 over bar positions 7.5 to 8.5, plus the
      // wobble. It is rounded before the dispersal ramp adds 1.85 back between 39.8 and 40.8. At q
      // = 0 both ramps and e are 0, so r is 2.
      r = ToFloat(2.0 - (gather - wobble));
      r = ToFloat((double)r + (double)1.85f * Ramp(39.8f, 40.8f, q));
    }
    // The figure turns 45° per bar, and row i is offset by 90i + 90°.
    double theta = 45.0 * (double)q + 90.0 * i + 90.0;
    float x = ToFloat((double)r * std::sin(Deg(theta)));
    float y = ToFloat((double)r * std::cos(Deg(theta)));
    // The pulse pair's coordinates are scaled again by an angle turning 120° per bar, half a turn
    // apart for rows 1 and 3.
    if (i == 1 || i == 3) {
      double phi = 120.0 * (double)q + 180.0 * i;
      x = ToFloat((double)x * std::cos(Deg(phi)));
      y = ToFloat((double)y * std::sin(Deg(phi)));
    }
    rows[i][0] = ToFloat(0.5 + (double)x);
    rows[i][1] = ToFloat(0.5 + (double)y);
    rows[i][2] = 1.0f;
    rows[i][3] = 0.5f;
  }

  // The outer ring of eight gathers by 1.7 over 15.2 to 16.2 and wobbles in bars 16 to 40. The
  // 180j term makes neighbours wobble in opposite directions.
  for (int j = 0; j < 8; j++) {
    double e = (b >= 16 && b <= 40) ? 1.0 : 0.0;
    double gather = (double)1.7f * Ramp(15.2f, 16.2f, q);
    double wobble = (double)0.03f * std::sin(Deg(360.0 * f + 5.0 + 180.0 * j)) * e;
    float r = ToFloat(2.0 - (gather - wobble));
    r = ToFloat((double)r + (double)1.7f * Ramp(39.8f, 40.8f, q));
    double theta = 45.0 * (double)q + 45.0 * j + 90.0;
    float x = ToFloat((double)r * std::sin(Deg(theta)));
    // y stays in double here, so only its sum with 0.5 is rounded, unlike x.
    double y = (double)r * std::cos(Deg(theta));
    rows[4 + j][0] = ToFloat(0.5 + (double)x);
    rows[4 + j][1] = ToFloat(0.5 + y);
    rows[4 + j][2] = 1.0f;
    rows[4 + j][3] = 0.0f;
  }

  // Rows 12 to 19 are filled with zeros.
  for (int row = 12; row < 20; row++)
    for (int c = 0; c < 4; c++) rows[row][c] = 0.0f;
}
