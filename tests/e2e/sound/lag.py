"""The recording followed through the soundtrack window by window, as a
listener would hear a player that resamples: each window's lag (where it
was heard less where it is in the music, in samples) is found by
cross-correlation near the last one, to a fraction of a sample, so that a
stretch played a little fast or slow is followed as it bends. What the
recorder itself lost is left out: it is neither a seam nor music followed.

A seam is a silent gap of GAP or longer inside the music, or a lasting step
of more than STEP in the lag; events within GROUPING of the first of them
are one seam. A slow bend of the rate is no seam: it is told apart, as the
rate bend over BEND_SPAN windows once SETTLE has passed."""
import numpy

from .alignment import QUIET_LEVEL, onset, smoothed, span
from .servers import RATE
from .soundtrack import correlation_scores

# The search's reaches and scores were set by playing the decoded soundtrack
# through pipewire-pulse with pacat (sound_sync_pipewire.py control): at the
# sink's rate, the whole of it beside two busy loops, every window is found
# and the bend reads 0.000 %; 0.3 % fast (its first 25 s), 0.299 %, and no
# step is told. sound_sync_pipewire_test holds them.
WINDOW = 441            # 10 ms: a lag is told for every window
GAP = 0.010             # s of digital silence where the music sounds: a seam
SILENT_LEVEL = 0.5      # the mean of two channels of digital silence
STEP = 0.001            # s: a lasting step in the lag larger than this is a seam
GROUPING = 1.0          # s: events this close after a seam's first are that seam
NEAR_REACH = 32         # samples either side of the last lag where a window is looked for first
FOUND_SCORE = 0.95      # how well a window, smoothed, correlates with the music where it is found at least
WIDE_REACH = 2205       # samples (50 ms) either side, and as much more as the recording ran since a window
MAX_REACH = RATE        # was last found (up to a second), where one not near is looked for
FIRST_SPAN = 2 * RATE   # samples over which the first lag is found: the music's swell, not one note
RUN_JITTER = 2.0        # samples by which a resampled window's lag may be misread,
RUN_BEND = 0.01         # and the share of the time between two windows by which the lag may bend,
STEADY = 10             # in each of this many windows found in a row: a lag that lasts (100 ms)
SETTLE = 5.0            # s of music after which the rate bend is told,
BEND_SPAN = 10.0        # over spans of this many seconds,
BEND_POINTS = 100       # each with at least this many windows followed

FOLLOWED, QUIET, SILENT, UNFOUND, LOST = range(5)  # what a window was found to be


def lost_mask(length, lost):
    """Whether each sample of a recording of length samples lies in a
    stretch the recorder lost, given as (first, frames)."""
    mask = numpy.zeros(length, bool)
    for first, frames in lost:
        mask[first:first + frames] = True
    return mask


class LagFollower:
    """The windows of a recording, each with its kind and lag, and the
    seams and bend told from them. clock_lag, where known, is the lag at
    which the music would lie were it heard when the demo's clock asks."""

    def __init__(self, music, recording, lost=(), clock_lag=None):
        self.music, self.recording, self.clock_lag = music, recording, clock_lag
        self.lost = lost_mask(len(recording), lost)
        self.smooth_music, self.smooth_recording = smoothed(music), smoothed(recording)
        count = len(recording) // WINDOW
        self.kinds, self.lags = numpy.full(count, UNFOUND), numpy.zeros(count)
        self._follow()
        self.runs = self._steady_runs()
        self.steps, self.segments = self._steps()
        self.gaps = self._gaps()

    def _follow(self):
        silent = numpy.abs(self.recording) <= SILENT_LEVEL
        lag, found_at, misses = None, 0, 0
        for index in range(len(self.kinds)):
            start = index * WINDOW
            if self.lost[start:start + WINDOW].any():
                self.kinds[index], self.lags[index] = LOST, lag or 0.0
                continue
            window = self.recording[start:start + WINDOW]
            loud = numpy.abs(window).max() > QUIET_LEVEL
            if lag is None:
                if not loud:
                    self.kinds[index] = QUIET
                    continue
                lag = self._first_lag(start)
                if lag is None:
                    continue
            music = span(self.music, start - int(round(lag)), WINDOW)
            music_loud = numpy.abs(music).max() > QUIET_LEVEL
            if not loud and not music_loud:
                kind = QUIET
            elif silent[start:start + WINDOW].all():
                kind = SILENT
            elif not loud:
                kind = UNFOUND
            else:
                misses += 1
                found = self._lag_near(start, lag, NEAR_REACH)
                # Far is looked at only for the 1st, 2nd, 4th, 8th ... window missed:
                # near the last lag, then near where the demo's clock puts the music,
                # lest a lag found where the music repeats itself lead astray.
                far = misses & (misses - 1) == 0
                if found is None and far:
                    found = self._lag_near(start, lag, min(WIDE_REACH + start - found_at, MAX_REACH))
                if found is None and far and self.clock_lag is not None:
                    found = self._lag_near(start, self.clock_lag, MAX_REACH)
                kind = UNFOUND if found is None else FOLLOWED
                if found is not None:
                    lag, found_at, misses = found, start, 0
            self.kinds[index], self.lags[index] = kind, lag

    def _first_lag(self, start):
        """The lag of the first loud window: near where the music's first
        sound lies against the recording's, within a second. A held note
        repeats itself every few milliseconds, and a window of its length
        fits a period early or late as well: the lag is first found for
        FIRST_SPAN of the recording, over which the music changes, and then
        read off the window near it."""
        prior = start - (onset(self.music) or 0)
        length = min(FIRST_SPAN, len(self.recording) - start)
        first = start - int(round(prior)) - MAX_REACH
        scores = correlation_scores(span(self.smooth_music, first, length + 2 * MAX_REACH),
                                    self.smooth_recording[start:start + length])
        coarse = start - first - int(numpy.argmax(scores))
        found = self._lag_near(start, coarse, NEAR_REACH)
        return found if found is not None else self._lag_near(start, prior, MAX_REACH)

    def _lag_near(self, start, lag, reach):
        """The fractional lag within reach samples of lag at which the
        window from start on, smoothed, correlates with the smoothed music
        at least FOUND_SCORE, read off the correlation's peak; of several
        nearly as good (a held note repeats itself), the nearest to lag.
        None where there is none."""
        first = start - int(round(lag)) - reach
        scores = correlation_scores(span(self.smooth_music, first, WINDOW + 2 * reach),
                                    self.smooth_recording[start:start + WINDOW])
        best = scores.max()
        if best < FOUND_SCORE:
            return None
        candidates = numpy.flatnonzero(scores >= best - 0.01)
        place = int(candidates[numpy.argmin(numpy.abs(candidates - reach))])
        peak = 0.0
        if 0 < place < len(scores) - 1:
            left, middle, right = scores[place - 1:place + 2]
            curvature = left - 2 * middle + right
            peak = 0.5 * (left - right) / curvature if curvature < 0 else 0.0
        return start - first - place - peak

    def _steady_runs(self):
        """Runs of at least STEADY windows found, each at a lag that follows
        on from the one before (windows not found, quiet or lost between)."""
        runs, run = [], []
        for index in numpy.flatnonzero(self.kinds == FOLLOWED):
            if run:
                apart = (index - run[-1]) * WINDOW
                if abs(self.lags[index] - self.lags[run[-1]]) > RUN_JITTER + RUN_BEND * apart:
                    if len(run) >= STEADY:
                        runs.append(run)
                    run = []
            run.append(index)
        if len(run) >= STEADY:
            runs.append(run)
        return runs

    def _steps(self):
        """The lasting steps between steady runs: where a run begins away
        from where the run before, carried on at its own bend, would be, by
        more than STEP; as (recording sample, step in seconds). Also the
        segments: runs joined across what is no step."""
        steps, segments = [], [list(self.runs[0])] if self.runs else []
        for run in self.runs[1:]:
            before = numpy.array(segments[-1][-100:])
            if len(before) >= 2:
                slope, intercept = numpy.polyfit(before, self.lags[before], 1)
            else:
                slope, intercept = 0.0, self.lags[before[-1]]
            step = self.lags[run[0]] - (intercept + slope * run[0])
            if abs(step) > STEP * RATE:
                steps.append((run[0] * WINDOW, step / RATE))
                segments.append(list(run))
            else:
                segments[-1].extend(run)
        return steps, segments

    def _gaps(self):
        """The silent gaps of GAP or longer where the music at the lag of
        the last window found sounds, between the first and the last window
        followed; lost stretches are no silence. As (first sample, seconds)."""
        followed = numpy.flatnonzero(self.kinds == FOLLOWED)
        if not len(followed):
            return []
        silent = (numpy.abs(self.recording) <= SILENT_LEVEL) & ~self.lost
        edges = numpy.flatnonzero(numpy.diff(numpy.concatenate(([0], silent.astype(numpy.int8), [0])))).reshape(-1, 2)
        gaps = []
        for first, stop in edges[edges[:, 1] - edges[:, 0] >= GAP * RATE]:
            if first < followed[0] * WINDOW or stop > (followed[-1] + 1) * WINDOW:
                continue
            lag = self.lags[max(first // WINDOW - 1, 0)]
            if numpy.abs(span(self.music, first - int(round(lag)), stop - first)).max() > QUIET_LEVEL:
                gaps.append((int(first), (stop - first) / RATE))
        return gaps

    def seams(self):
        """The gaps and steps, grouped: a seam starts at an event more than
        GROUPING after the first event of the seam before. Each seam as
        (recording sample, [events]), an event as ("gap" or "step", its
        first sample, seconds)."""
        events = sorted([("gap", first, seconds) for first, seconds in self.gaps] +
                        [("step", first, seconds) for first, seconds in self.steps], key=lambda each: each[1])
        seams = []
        for event in events:
            if seams and event[1] - seams[-1][0] <= GROUPING * RATE:
                seams[-1][1].append(event)
            else:
                seams.append((event[1], [event]))
        return seams

    def music_time(self, index):
        """Where in the music window index lies, in seconds."""
        return (index * WINDOW - self.lags[index]) / RATE

    def followed_share(self):
        """Seconds of music followed, and of music that sounds in the
        recording's span and was not lost: windows found, against windows
        found, not found or silent, between the first and last found."""
        followed = numpy.flatnonzero(self.kinds == FOLLOWED)
        if not len(followed):
            return 0.0, 0.0
        inside = self.kinds[followed[0]:followed[-1] + 1]
        sounding = numpy.isin(inside, (FOLLOWED, UNFOUND, SILENT)).sum()
        return len(followed) * WINDOW / RATE, sounding * WINDOW / RATE

    def bends(self):
        """The rate bend over each BEND_SPAN of the recording from SETTLE
        after the music's first window followed on: the lag's slope, shared
        by the segments in the span, each with a level of its own, as a
        share (lag samples per recorded sample)."""
        if not self.segments:
            return []
        segment_of = numpy.full(len(self.kinds), -1)
        for number, segment in enumerate(self.segments):
            segment_of[segment] = number
        first = self.segments[0][0] + int(SETTLE * RATE / WINDOW)
        span_windows = int(BEND_SPAN * RATE / WINDOW)
        bends = []
        for low in range(first, len(self.kinds) - span_windows // 2, span_windows):
            indices = numpy.arange(low, min(low + span_windows, len(self.kinds)))
            indices = indices[segment_of[indices] >= 0]
            if len(indices) < BEND_POINTS:
                continue
            across, along = 0.0, 0.0
            for number in numpy.unique(segment_of[indices]):
                members = indices[segment_of[indices] == number]
                if len(members) < 2:
                    continue
                places = members * WINDOW - numpy.mean(members * WINDOW)
                across += numpy.sum(places * (self.lags[members] - numpy.mean(self.lags[members])))
                along += numpy.sum(places ** 2)
            if along:
                bends.append(across / along)
        return bends
