"""pytilecrypt: analytics and machine learning on data encrypted under fully
homomorphic encryption.

Everything is defined by the extension module _pytilecrypt_cppwrappers and
re-exported here, so that ``import pytilecrypt as tc`` gives ``tc.HeContext``,
``tc.Encoder``, ``tc.CTile`` and the rest.
"""

from ._pytilecrypt_cppwrappers import *  # noqa: F401,F403
from ._pytilecrypt_cppwrappers import VERSION  # noqa: F401
