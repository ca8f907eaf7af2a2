# Type stubs of the extension module behind the linerepair package.
from typing import Any

import numpy as np
import numpy.typing as npt

__version__: str
LIBRARY_MAX_PASSES: int

class CancelFlag:
    def __init__(self) -> None: ...
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

def repair(lines: npt.NDArray[np.float64], threshold: float, debug_image: bytes | None,
           max_passes: int, drop_points: bool, want_sources: bool,
           topology_only: bool, threads: int, cancel: CancelFlag | None) -> tuple[Any, ...]: ...
