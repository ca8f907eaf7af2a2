# Type stubs of the linerepair package: the signatures of repair() and
# repair_many() and the fields of RepairResult, for type checkers and IDEs.
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

__version__: str
__all__ = ["RepairResult", "repair", "repair_frame", "repair_many", "__version__"]

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

@dataclass(frozen=True)
class RepairResult:
    lines: npt.NDArray[Any]
    sources: npt.NDArray[np.intp]
    passes: int
    converged: bool
    hidden: int
    added: int

@overload
def repair(lines: npt.ArrayLike, threshold: float = ..., *, debug_image: _Path | None = ...,
           max_passes: int | None = ..., drop_points: bool = ..., return_info: Literal[False] = ...,
           dtype: npt.DTypeLike = ...) -> npt.NDArray[np.floating[Any]]: ...
@overload
def repair(lines: npt.ArrayLike, threshold: float = ..., *, debug_image: _Path | None = ...,
           max_passes: int | None = ..., drop_points: bool = ..., return_info: Literal[True],
           dtype: npt.DTypeLike = ...) -> RepairResult: ...
@overload
def repair(lines: npt.ArrayLike, threshold: float = ..., *, debug_image: _Path | None = ...,
           max_passes: int | None = ..., drop_points: bool = ..., return_info: bool,
           dtype: npt.DTypeLike = ...) -> npt.NDArray[np.floating[Any]] | RepairResult: ...

def repair_frame(frame: Any, threshold: float = ..., *, debug_image: _Path | None = ...,
                 max_passes: int | None = ..., drop_points: bool = ...) -> Any: ...

def repair_many(inputs: Iterable[npt.ArrayLike], threshold: float = ..., *,
                workers: int | None = ..., client: Any = ...,
                debug_image: Sequence[_Path | None] | None = ..., max_passes: int | None = ...,
                drop_points: bool = ..., return_info: bool = ...,
                dtype: npt.DTypeLike = ...) -> list[Any]: ...
