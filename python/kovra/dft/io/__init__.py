"""Data files: tar archives with an XML description, their incremental variant, NetCDF."""


class FileReference:
    """Base of the lazy references to arrays stored in data files.

    A reference stands for a stored array without reading it; indexing it reads.
    """

    def __len__(self):
        raise NotImplementedError

    def __getitem__(self, indices):
        raise NotImplementedError
