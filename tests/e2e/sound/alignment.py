"""The recording set against the soundtrack sample for sample, block by
block: the breaks in the music (silence put in, jumps, crossfades), as a
player that hands the music on unresampled puts them in."""
import numpy

from .servers import RATE
from .soundtrack import correlation_scores

# The recording set against the soundtrack sample for sample, block by
# block. A block's lag is where it was heard against where it is in the
# music: its index in the recording less its index in the music.
BLOCK = 441                # 10 ms
TOLERANCE = 2              # the server's mono downmix rounds the mean of the two channels: a sample within this matches
QUIET_LEVEL = 50           # music no louder than this shows no lag, and silence there is the music's own
GAP = 0.001                # digital silence this long where the music sounds is a silent gap
NEAR = 1024                # samples either side of the last lag where a block is looked for first (jumps of ±23 ms);
                           # then as much farther as the recording ran since a block was last found
SMOOTHING = 2000           # Hz: a resampled block is set against the music below about this, whose phase
                           # resampling moves least
CLOSE_REACH = 8            # samples either side of the last lag where a resampled block is looked for,
CLOSE_SCORE = 0.98         # and how well it correlates with the music there at least;
CLOSE_AFTER = 4            # farther only once this many loud blocks in a row were not found (a crossfade takes one
                           # or two), as far away a held note may pass for itself
DRIFT_SHARE = 0.005        # resampling by less than this moves the lag gradually: no break
JITTER = 2.0               # samples by which a resampled block's lag may be misread
STEADY = 3                 # blocks in a row that follow on from each other: the music runs on again
BREAKS_LISTED = 5

EXACT, CLOSE, LOST, QUIET = range(4)  # what a block of the recording was found to be


def span(signal, first, length):
    """signal[first:first + length], silent outside the signal."""
    piece = numpy.zeros(length)
    low, high = max(first, 0), min(first + length, len(signal))
    if low < high:
        piece[low - first:high - first] = signal[low:high]
    return piece


def matches(block, music, first):
    """Whether the block is the music from first on, to the sample."""
    return numpy.abs(block - span(music, first, len(block))).max() <= TOLERANCE


def smoothed(signal):
    """The signal with what lies above SMOOTHING Hz faded out."""
    size = 1 << int(numpy.ceil(numpy.log2(len(signal))))
    frequencies = numpy.fft.rfftfreq(size, 1 / RATE)
    spectrum = numpy.fft.rfft(signal, size) * numpy.exp(-(frequencies / SMOOTHING) ** 2)
    return numpy.fft.irfft(spectrum, size)[:len(signal)]


def silences(recording):
    """The runs of digital silence GAP or longer in the recording, as
    (first, stop) sample indices."""
    silent = numpy.concatenate(([False], recording == 0, [False]))
    edges = numpy.flatnonzero(numpy.diff(silent.astype(numpy.int8))).reshape(-1, 2)
    return edges[edges[:, 1] - edges[:, 0] >= GAP * RATE]


def onset(signal):
    """The index of the first sample louder than QUIET_LEVEL, or None."""
    loud = numpy.flatnonzero(numpy.abs(signal) > QUIET_LEVEL)
    return int(loud[0]) if len(loud) else None


class Alignment:
    """The recording set against the music: for each block of the recording
    what it was found to be, and its lag."""

    def __init__(self, music, recording):
        self.music, self.recording = music, recording
        self.smooth_music, self.smooth_recording = smoothed(music), smoothed(recording)
        self.silences = silences(recording)
        blocks = len(recording) // BLOCK
        self.kinds, self.lags = numpy.full(blocks, LOST), numpy.zeros(blocks)
        self._follow()

    def _follow(self):
        """Block by block: QUIET where it and the music at the last lag are
        quiet; LOST where the music is not, but the block is quiet or silent
        for a while, or where it is found nowhere; else EXACT or CLOSE at
        the lag where it is found."""
        silent = numpy.zeros(len(self.kinds) + 1, bool)
        for first, stop in self.silences:
            silent[first // BLOCK:(stop - 1) // BLOCK + 1] = True
        # Where the music was first heard is a first guess; nothing is
        # found there yet.
        lag, found_at, misses = (onset(self.recording) or 0) - onset(self.music), None, 0
        for index in range(len(self.kinds)):
            start = index * BLOCK
            block = self.recording[start:start + BLOCK]
            music = span(self.music, start - int(round(lag)), BLOCK)
            if numpy.abs(block).max() <= QUIET_LEVEL and numpy.abs(music).max() <= QUIET_LEVEL:
                self.kinds[index] = QUIET
            elif numpy.abs(block).max() <= QUIET_LEVEL or (silent[index] and not matches(block, music, 0)):
                self.kinds[index] = LOST
            else:
                misses += 1
                self.kinds[index], lag = self._locate(start, lag, found_at, misses)
                if self.kinds[index] != LOST:
                    found_at, misses = start, 0
            self.lags[index] = lag

    def _locate(self, start, lag, found_at, misses):
        """The kind and lag of the loud block from start on, the misses-th
        in a row not found since the block found at found_at (None: none
        yet). EXACT at the last lag, or as far from it as the music can have
        moved since (silence put in pushes it later); CLOSE, as where the
        player resampled, near the last lag once one was found, or as far
        from it where none was found yet or CLOSE_AFTER blocks were missed;
        else LOST. Far is looked at only for the 1st, 2nd, 4th, 8th ...
        block missed."""
        whole = int(round(lag))
        if matches(self.recording[start:start + BLOCK], self.music, start - whole):
            return EXACT, whole
        far = misses & (misses - 1) == 0
        reach = NEAR + min(start - (found_at or 0), len(self.music))
        if far:
            found = self._exact_lag(start, whole, reach)
            if found is not None:
                return EXACT, found
        if found_at is not None:
            found = self._close_lag(start, lag, CLOSE_REACH)
            if found is not None:
                return CLOSE, found
        if far and (found_at is None or misses >= CLOSE_AFTER):
            found = self._close_lag(start, lag, reach)
            if found is not None:
                return CLOSE, found
        return LOST, lag

    def _exact_lag(self, start, lag, reach):
        """The lag within reach samples of lag at which the block from start
        on is the music to the sample; None if there is none."""
        block = self.recording[start:start + BLOCK]
        first = start - lag - reach
        scores = correlation_scores(span(self.music, first, BLOCK + 2 * reach), block)
        found = start - first - int(numpy.argmax(scores))
        return found if matches(block, self.music, start - found) else None

    def _close_lag(self, start, lag, reach):
        """The fractional lag within reach samples of lag at which the block
        from start on, smoothed, correlates best with the smoothed music,
        read off the correlation's peak; None where that is below
        CLOSE_SCORE."""
        first = start - int(round(lag)) - reach
        scores = correlation_scores(span(self.smooth_music, first, BLOCK + 2 * reach),
                                    self.smooth_recording[start:start + BLOCK])
        best = int(numpy.argmax(scores))
        if scores[best] < CLOSE_SCORE:
            return None
        peak = 0.0
        if 0 < best < len(scores) - 1:
            left, middle, right = scores[best - 1:best + 2]
            peak = 0.5 * (left - right) / (left - 2 * middle + right)
        return start - first - best - peak

    def steady_runs(self):
        """The stretches along which the music runs on: each a list of at
        least STEADY loud blocks found, each at a lag no farther from the
        one before than resampling moves it (quiet blocks between aside)."""
        runs, run = [], []
        for index in numpy.flatnonzero(self.kinds != QUIET):
            if self.kinds[index] == LOST or (run and abs(self.lags[index] - self.lags[run[-1]]) >
                                             DRIFT_SHARE * (index - run[-1]) * BLOCK + JITTER):
                if len(run) >= STEADY:
                    runs.append(run)
                run = []
            if self.kinds[index] != LOST:
                run.append(index)
        if len(run) >= STEADY:
            runs.append(run)
        return runs

    def the_break(self, before, after):
        """What lies between the steady run that ends with block before and
        the one that begins with block after: where in the music it came,
        how far the lag moved, how long the recording matched neither lag
        (to the sample where both are exact) and how much silence it put in
        where the music sounds, all in seconds; or None where the music ran
        on across it: silence put in nowhere, the lag moved no more than
        resampling moves it, and where both are exact, every sample matched
        one of them."""
        lag_before, lag_after = self.lags[before], self.lags[after]
        start, stop = (before + 1) * BLOCK, after * BLOCK
        first, last = start, stop
        if self.kinds[before] == EXACT:
            first += self._agreeing(start, stop, lag_before)
        if self.kinds[after] == EXACT:
            last -= self._agreeing(first, stop, lag_after, backwards=True)
        silence = 0
        for begin, end in numpy.clip(self.silences, start, stop):
            if end > begin and numpy.abs(span(self.music, begin - int(lag_before), end - begin)).max() > QUIET_LEVEL:
                silence += end - begin
        exact = self.kinds[before] == self.kinds[after] == EXACT
        if not silence and abs(lag_after - lag_before) <= DRIFT_SHARE * (stop - start) + JITTER and \
                (last <= first or not exact):
            return None
        return {"at": (first - lag_before) / RATE, "jump": (lag_after - lag_before) / RATE,
                "neither": max(last - first, 0) / RATE, "silence": silence / RATE}

    def _agreeing(self, start, stop, lag, backwards=False):
        """How many samples of the recording from start on (or back from
        stop) match the music at lag, up to the first that does not."""
        differs = numpy.abs(self.recording[start:stop] - span(self.music, start - int(lag), stop - start)) > TOLERANCE
        if backwards:
            differs = differs[::-1]
        return int(numpy.argmax(differs)) if differs.any() else len(differs)


def continuity(alignment):
    """The recording set against the music sample for sample: its breaks;
    how far the lag moved gradually along the runs between them, as
    resampling moves it; the share of their blocks found to the sample; and
    how much of the music they span, in seconds."""
    runs, breaks = alignment.steady_runs(), []
    if not runs:
        return {"breaks": [], "drift": 0.0, "exact": 0.0, "followed": 0.0}
    joined = [runs[0]]
    for run in runs[1:]:
        found = alignment.the_break(joined[-1][-1], run[0])
        if found:
            breaks.append(found)
            joined.append(run)
        else:
            joined[-1] = joined[-1] + run
    steady = numpy.concatenate(joined)
    first, last, lags = steady[0], steady[-1], alignment.lags
    return {"breaks": breaks, "drift": sum(lags[run[-1]] - lags[run[0]] for run in joined) / RATE,
            "exact": float(numpy.mean(alignment.kinds[steady] == EXACT)),
            "followed": ((last + 1 - first) * BLOCK - lags[last] + lags[first]) / RATE}


def describe_continuity(found):
    """The breaks found in a recording, and how its lag moved between them."""
    breaks = found["breaks"]
    gaps = [each for each in breaks if each["silence"]]
    jumps = [each for each in breaks if not each["silence"]]
    lines = [f"{len(breaks)} breaks in {found['followed']:.1f} s of music: {len(gaps)} silent gaps "
             f"({sum(each['silence'] for each in gaps) * 1000:.0f} ms of silence put in), "
             f"{len(jumps)} jumps or crossfades" +
             (f" (the lag moved from {min(each['jump'] for each in jumps) * 1000:+.1f} "
              f"to {max(each['jump'] for each in jumps) * 1000:+.1f} ms; "
              f"{sum(each['neither'] for each in jumps) * 1000:.0f} ms matched neither side)" if jumps else "")]
    for each in breaks[:BREAKS_LISTED]:
        lines.append(f"  at {each['at']:7.3f} s: " +
                     (f"{each['silence'] * 1000:.1f} ms of silence, " if each["silence"] else "") +
                     f"the lag moved {each['jump'] * 1000:+.2f} ms, "
                     f"{each['neither'] * 1000:.1f} ms matched neither side")
    rate = found["drift"] / found["followed"] * 100 if found["followed"] else 0.0
    lines.append(f"{found['exact'] * 100:.1f} % of it found to the sample, the rest close to it (as where resampled); "
                 f"between breaks the lag moved {found['drift'] * 1000:+.2f} ms ({rate:+.3f} %)")
    return "\n".join(lines)

