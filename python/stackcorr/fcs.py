"""Imaging FCS on a box map, in one namespace: simulated stacks of known
truth (simulation.py), the model of free 2-D diffusion seen through a box
(model.py), the blocking standard error of G and the segments the fit's
covariance is estimated from, in numpy (blocking.py), and the fit of every
box (fit.py).

Units: lengths in um, times in s, D in um^2/s.
"""
from .blocking import SEGMENTS, blocking_sd, blocking_segments, blocking_sem, map_segments, segment_count, window
from .fit import AT_BOUND, BLEACHED, CHI2_HIGH, FITTED, MAX_BLEACH, MODEL_NAMES, MODELS, NO_CORRELATION, \
    NOT_CONVERGED, STATUS, TOO_FEW_POINTS, FitMap, fit_map, model_curve, shrunk_covariance
from .model import imfcs_cross_model, imfcs_model, observation_area
from .simulation import simulate, simulate_brightness, simulate_two_colour

__all__ = ["AT_BOUND", "BLEACHED", "CHI2_HIGH", "FITTED", "MAX_BLEACH", "MODEL_NAMES", "MODELS", "NO_CORRELATION",
           "NOT_CONVERGED", "SEGMENTS", "STATUS", "TOO_FEW_POINTS", "FitMap", "blocking_sd", "blocking_segments",
           "blocking_sem", "fit_map", "imfcs_cross_model", "imfcs_model", "map_segments", "model_curve",
           "observation_area",
           "segment_count", "shrunk_covariance", "simulate", "simulate_brightness", "simulate_two_colour", "window"]
