"""stackcorr for Python: the plug-ins' TIFF stack reader and correlators.

Every value is computed by the same code the plug-ins run (the extension
stackcorr.native binds the library), so it is bit for bit what
tif_program, tif_program_s, randomshape_program and linear_acf_random write
for the same traces; stacks of float or 32-bit samples, which the plug-ins
refuse, are mapped in double precision. Nothing here prints.

    read_stack(path)                                  uint16 (frames, height, width); float32, float64, uint32
    multi_tau(a, b=None, m=16, levels=None, mode="exact")
    eight_lag(a, b=None, m=16, levels=None)
    linear(a, b=None, lags=100)
    lag_times(kind, m, levels)
    image_correlation(stack, m=16, levels=None, box=1, shift=(0, 0), ...)
    read_records(path, kind, m, levels, frames=None)

Imaging FCS (stackcorr.fcs):

    simulate(path, width, height, frames, D, psf_sigma, pixel_size, ...)
    imfcs_model(tau, D, N, g_inf, a, w0)
    image_correlation(stack, ..., sd="blocking")      the blocking standard error
    fit_map(result, a, w0, frame_time, weights="auto", threads=None)

Many stacks (stackcorr.batches, through dask.distributed):

    batch(paths, out_dir, map_args, fit_args=None, client=None, progress=True)

Beyond the ACF map:

    number_brightness(stack, offset, gain=1.0, read_noise=0.0, ...)   N, B, n, epsilon per pixel
    cross_correlation(stack, channel=, cross_channel=, split=, ...)   two-colour box map (FCCS)
    co_diffusion(cross, lags=3)                                     the bound fractions of every box
    msd(result, a, w0, frame_time)                                  MSD(tau) of every box, its D and alpha
    difflaw(stack, bins=(1, 2, 3, 4, 5), pixel_size, psf_sigma, frame_time)   the FCS diffusion law
    psf_calibration(stack, D, bins=(1, 2, 3, 4, 5), pixel_size, frame_time)  the PSF's sigma from a known D
"""
from . import native, parameters
from .version import __version__
from .correlators import KINDS, BlockingCorrelation, Correlation, Records, eight_lag, lag_times, linear, multi_tau, \
    read_records
from .errors import BackgroundClipWarning, FileRefusal, ParameterError, StackError
from .maps import MapRun, image_correlation, map_run
from .stacks import read_stack
from .variants import kernel_path, kernels
from . import fcs
from .fcs import STATUS, FitMap, fit_map, imfcs_model, observation_area, simulate
from .batches import batch
from .brightness import NumberBrightness, number_brightness
from .displacement import MSDMap, msd, msd_motion
from .cross import CoDiffusion, CrossCorrelation, co_diffusion, cross_correlation
from .diffusion_law import DiffusionLaw, PSFCalibration, difflaw, psf_calibration

__all__ = ["__version__", "BackgroundClipWarning", "batch", "BlockingCorrelation", "CoDiffusion", "co_diffusion", "Correlation", "cross_correlation",
           "CrossCorrelation", "difflaw", "DiffusionLaw", "eight_lag", "fcs", "FileRefusal",
           "fit_map", "FitMap", "image_correlation", "imfcs_model", "kernel_path", "kernels", "KINDS", "lag_times",
           "linear", "map_run", "MapRun", "msd", "MSDMap", "msd_motion", "multi_tau", "number_brightness", "NumberBrightness", "observation_area", "ParameterError", "psf_calibration",
           "PSFCalibration", "read_records",
           "read_stack", "Records", "simulate", "StackError", "STATUS"]
