Short
SHRT
