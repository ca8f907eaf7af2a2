# Type stubs of the linerepair package: the signatures of repair() and
# repair_many(), report() and the fields of RepairResult, for type checkers and IDEs.
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

__version__: str
__all__ = ["RepairResult", "repair", "repair_frame", "repair_many", "report", "__version__"]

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
           dtype: npt.DTypeLike = ..., topology_only: bool = ..., threads: int = ...) -> npt.NDArray[np.floating[Any]]: ...
@overload
def repair(lines: npt.ArrayLike, threshold: float = ..., *, debug_image: _Path | None = ...,
           max_passes: int | None = ..., drop_points: bool = ..., return_info: Literal[True],
           dtype: npt.DTypeLike = ..., topology_only: bool = ..., threads: int = ...) -> RepairResult: ...
@overload
def repair(lines: npt.ArrayLike, threshold: float = ..., *, debug_image: _Path | None = ...,
           max_passes: int | None = ..., drop_points: bool = ..., return_info: bool,
           dtype: npt.DTypeLike = ..., topology_only: bool = ..., threads: int = ...) -> npt.NDArray[np.floating[Any]] | RepairResult: ...

def repair_frame(frame: Any, threshold: float = ..., *, debug_image: _Path | None = ...,
                 max_passes: int | None = ..., drop_points: bool = ...,
                 topology_only: bool = ..., threads: int = ...) -> Any: ...

@overload
def repair_many(inputs: Iterable[npt.ArrayLike], threshold: float = ..., *,
                workers: int | None = ..., client: Any = ...,
                debug_image: Sequence[_Path | None] | None = ..., max_passes: int | None = ...,
                drop_points: bool = ..., return_info: Literal[False] = ...,
                dtype: npt.DTypeLike = ..., topology_only: bool = ..., threads: int = ...) -> list[npt.NDArray[np.floating[Any]]]: ...
@overload
def repair_many(inputs: Iterable[npt.ArrayLike], threshold: float = ..., *,
                workers: int | None = ..., client: Any = ...,
                debug_image: Sequence[_Path | None] | None = ..., max_passes: int | None = ...,
                drop_points: bool = ..., return_info: Literal[True],
                dtype: npt.DTypeLike = ..., topology_only: bool = ..., threads: int = ...) -> list[RepairResult]: ...
@overload
def repair_many(inputs: Iterable[npt.ArrayLike], threshold: float = ..., *,
                workers: int | None = ..., client: Any = ...,
                debug_image: Sequence[_Path | None] | None = ..., max_passes: int | None = ...,
                drop_points: bool = ..., return_info: bool,
                dtype: npt.DTypeLike = ...,
                topology_only: bool = ..., threads: int = ...) -> list[npt.NDArray[np.floating[Any]]] | list[RepairResult]: ...

def report(lines: npt.ArrayLike, result_or_info: RepairResult | npt.ArrayLike, path: _Path, *,
           threshold: float = ..., name: str | None = ..., milliseconds: float | None = ...,
           drop_points: bool = ..., topology_only: bool = ...) -> None: ...
