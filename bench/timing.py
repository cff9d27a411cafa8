"""What the benchmarks share: candidates measured in turns, side by side.

Each round calls every candidate once, the order rotating from one round to
the next, so that the candidates share the machine's state (caches, clock
speed, other load) instead of one of them meeting a quiet spell alone; the
first `warmup` rounds are dropped. A benchmark prints medians of the samples
and their ratios, never a judgement on a clock.
"""

from __future__ import annotations

import statistics
import time
from collections.abc import Callable
from typing import TypeVar

Candidate = TypeVar("Candidate")
Sample = TypeVar("Sample")


def wall_seconds(call: Callable[[], object]) -> float:
    """Wall-clock seconds of one call."""
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def thread_cpu_seconds(call: Callable[[], object]) -> float:
    """CPU seconds of one call in this thread: what a call costs, whatever else
    the machine runs meanwhile. Only for calls that do their work in the
    calling thread."""
    start = time.thread_time()
    call()
    return time.thread_time() - start


def interleaved(
    candidates: dict[str, Candidate],
    rounds: int,
    warmup: int = 1,
    measure: Callable[[Candidate], Sample] = wall_seconds,
) -> dict[str, list[Sample]]:
    """`rounds` samples of each candidate, `measure(candidate)` taken in turns."""
    names = list(candidates)
    samples: dict[str, list[Sample]] = {name: [] for name in names}
    for round_ in range(warmup + rounds):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            sample = measure(candidates[name])
            if round_ >= warmup:
                samples[name].append(sample)
    return samples


def medians(samples: dict[str, list]) -> dict[str, float | tuple]:
    """The median of each candidate's samples; of each figure, when a sample is a tuple of figures."""
    result: dict[str, float | tuple] = {}
    for name, values in samples.items():
        if values and isinstance(values[0], tuple):
            result[name] = tuple(statistics.median(figure) for figure in zip(*values))
        else:
            result[name] = statistics.median(values)
    return result
