// crypto_probe: one JSON object per line in, one JSON object per line out (flushed at once).
// Binary values travel as standard Base64. A bad line gets an error answer and the program
// goes on; end of input ends it.

#include "probe_ops.h"

#include <cstdio>
#include <iostream>
#include <string>

int main()
{
    std::ios::sync_with_stdio(false);
    const auto ops = qel::probe::operations();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const QByteArray answer = qel::probe::handleLine(QByteArray::fromStdString(line), ops);
        std::cout.write(answer.constData(), answer.size());
        std::cout << '\n' << std::flush;
    }
    return 0;
}
