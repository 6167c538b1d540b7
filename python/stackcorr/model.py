"""The imaging FCS model of a box: G(tau) - 1 of free 2-D diffusion seen
through a square box under a Gaussian PSF, and the observation area that
gives N its meaning.

Units: lengths in um, times in s, D in um^2/s.
"""
import numpy as np
from scipy.special import erf

_SQRT_PI = np.sqrt(np.pi)


def box_overlap(p, a):
    """F(p) = a erf(a / p) + p / sqrt(pi) (exp(-a^2 / p^2) - 1): the integral
    over [0, a]^2 of a Gaussian of u - u' with 2 var = p^2."""
    q = a / p
    return a * erf(q) + p / _SQRT_PI * np.expm1(-q * q)


def box_overlap_slope(p, a):
    """dF/dp = (exp(-a^2 / p^2) - 1) / sqrt(pi)."""
    q = a / p
    return np.expm1(-q * q) / _SQRT_PI


def observation_area(a, w0):
    """The observation area of a box of side a under a PSF of 1/e^2 radius w0,
    A = a^4 / F(w0)^2 (um^2): pi w0^2 for a point, a^2 for a box much larger
    than the PSF. N of imfcs_model is the mean number of particles in it."""
    return a**4 / box_overlap(np.float64(w0), a) ** 2


def imfcs_model(tau, D, N, g_inf, a, w0):
    """G(tau) - 1 of free 2-D diffusion seen through a square box of side a
    (object space) under a Gaussian PSF of 1/e^2 radius w0 (sigma = w0 / 2):

        G(tau) - 1 = g_inf + (1 / N) (F(p_tau) / F(w0))^2,
        F(p) = a erf(a / p) + (p / sqrt(pi)) (exp(-a^2 / p^2) - 1),
        p_tau = sqrt(4 D tau + w0^2).

    Derivation: the box's intensity is the sum over particles of the PSF
    integrated over the box; for Poisson particles of density c its
    covariance at lag tau is c times the overlap, the integral over the box
    twice of the two PSFs and the diffusion propagator. The Gaussians convolve
    into one whose per-axis variance is 2 (w0 / 2)^2 + 2 D tau = p_tau^2 / 2,
    and each axis separates into F(p_tau) = int_0^a int_0^a of that Gaussian
    of u - u'. The mean is c a^2, so G - 1 = F(p_tau)^2 / (c a^4), and with
    N = c A, A = a^4 / F(w0)^2 (observation_area), G(0) - 1 = 1 / N."""
    tau = np.asarray(tau, dtype=np.float64)
    p = np.sqrt(4.0 * D * tau + w0 * w0)
    return g_inf + (box_overlap(p, a) / box_overlap(np.float64(w0), a)) ** 2 / N
