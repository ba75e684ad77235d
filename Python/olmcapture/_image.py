"""Images as numpy arrays that know their resolution."""

import numpy as np


class Image(np.ndarray):
    """An 8-bit grey image: a numpy array of uint8 with shape (height, width),
    row after row, that owns its pixels, plus ``dpi`` (dots per inch; 0 when
    unknown). Every numpy operation works on it; views and results of
    operations keep the dpi.
    """

    dpi: int

    def __new__(cls, pixels, dpi: int = 0) -> "Image":
        array = np.ascontiguousarray(pixels, dtype=np.uint8)
        if array.ndim != 2:
            raise ValueError("an image has two dimensions (height, width)")
        image = array.view(cls)
        image.dpi = int(dpi)
        return image

    def __array_finalize__(self, obj) -> None:
        self.dpi = getattr(obj, "dpi", 0)

    def __reduce__(self):
        return (Image, (np.asarray(self), self.dpi))

    @property
    def width(self) -> int:
        """Pixels per row."""
        return self.shape[1]

    @property
    def height(self) -> int:
        """Rows."""
        return self.shape[0]

    def save_png(self, path: str) -> None:
        """Writes the image as an 8-bit grey PNG with its dpi. The file appears
        only once complete."""
        from . import save_png

        save_png(self, path)

    def save(self, path: str) -> None:
        """Writes PNG for a name ending in .png, binary PGM for .pgm."""
        from . import save

        save(self, path)

    def __repr__(self) -> str:
        if self.ndim != 2:
            return repr(np.asarray(self))
        return f"<Image {self.shape[1]} x {self.shape[0]} at {self.dpi} dpi>"
