"""Which variant of each numeric kernel serves this process: the table
xophost --kernels prints. Every variant gives the same bits; the environment
variable STACKCORR_KERNELS=plain|sse2|avx2|avx512, set before the module is
imported, forces one (one the processor lacks, or an unknown name, falls
back to the best it has)."""
from . import native


def kernels():
    """The kernels and the variant serving each.

    Returns
    -------
    list of (str, str)
        (kernel, variant) pairs, e.g. ("lag_products", "avx2"); a variant
        that gains nothing over the plain loop for a kernel reads
        "plain (no sse2 gain)".
    """
    return [tuple(row) for row in native.kernels()]


def kernel_path():
    """The variant chosen: "plain", "sse2", "avx2" or "avx512"."""
    return native.kernel_path
