#include <iostream>

int main()
{
  std::cout << "tilecrypt demo" << std::endl;
  return 0;
}
