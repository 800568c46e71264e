"""What the sound tests and benches share: private sound servers
(servers.py), recorders of their sinks (recorders.py), the soundtrack and
the demo's stamped clock (soundtrack.py), the recording set against the
soundtrack sample for sample (alignment.py) and window by window through
resampled stretches (lag.py), and whole runs of the demo (runs.py)."""
